// The program's first copy run in this process with recorders: COM must outlast the window
// and the view, which may still use it while they shut down.
#include <windows.h>
#include <objbase.h>

#include <memory>
#include <vector>

#define TEST_GROUP "hostEntry"
#include "test_harness.h"
#include "win32/host_entry.h"
#include "win32/stand_in_engine_view.h"
#include "win32_test_support.h"

TEST(comEndsOnlyAfterWindowAndViewAreGone)
{
    struct Case {
        const char* label;
        EngineViewFactory createView;
        int status;
    };
    const std::vector<Case> cases{
        // The quit waits in the queue until the first frame has shown the window.
        {"message loop ends",
         [](HWND parent, int width, int height, const EngineProject& project) {
             PostQuitMessage(0);
             return StandInEngineView::create(parent, width, height, project);
         },
         0},
        {"window cannot be created", [](HWND, int, int, const EngineProject&) { return std::unique_ptr<EngineView>(); },
         1},
    };
    for (const Case& c : cases) {
        harness::Row row(c.label);
        support::CallRecorder recorder;
        HostEngine engine;
        engine.createView = c.createView;
        CHECK_EQ(runFirstCopy(engine, recorder.calls()), c.status);
        CHECK((recorder.comStarts == std::vector<DWORD>{COINIT_APARTMENTTHREADED}));
        CHECK((recorder.windowObjectsAtComEnd == std::vector<int>{0}));
        // The window posts a quit of its own as it goes; it must not end a later test's loop.
        MSG message;
        while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
}
