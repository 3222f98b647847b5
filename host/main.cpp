#include <windows.h>

#include "win32/host_entry.h"
#include "win32/stand_in_engine_view.h"

// This repository cannot build the UI engine for Windows, so its vornell.exe hosts the
// stand-in view; the Windows build links qt_engine_view.cpp instead.
int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    HostEngine engine;
    engine.createView = &StandInEngineView::create;
    return runHost(engine);
}
