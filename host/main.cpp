#include <windows.h>

#include "win32/host_entry.h"
#include "win32/stand_in_engine_view.h"

// The host alone, with the stand-in view: what the Wine tests start as a second copy and the like.
// The Windows program with Qt is qt_main.cpp (scripts/build-windows.sh).
int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    HostEngine engine;
    engine.createView = &StandInEngineView::create;
    return runHost(engine);
}
