/*
 * Binds each SystemCalls pointer to its real Win32, DWM or COM function.
 */
#include "win32/system_calls.h"

#include <dwmapi.h>
#include <objbase.h>

SystemCalls SystemCalls::real()
{
    // Every member is named, so no pointer stays null.
    return {
        .setForegroundWindow = &SetForegroundWindow,
        .flashWindowEx = &FlashWindowEx,
        .dwmSetWindowAttribute = &DwmSetWindowAttribute,
        .changeWindowMessageFilterEx = &ChangeWindowMessageFilterEx,
        .coInitializeEx = &CoInitializeEx,
        .coUninitialize = &CoUninitialize,
    };
}
