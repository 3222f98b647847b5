#include "win32/system_calls.h"

#include <dwmapi.h>

SystemCalls SystemCalls::real()
{
    return {&SetForegroundWindow, &FlashWindowEx, &DwmSetWindowAttribute};
}
