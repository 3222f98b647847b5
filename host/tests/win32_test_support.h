#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "win32/host_window.h"
#include "win32/stand_in_engine_view.h"
#include "win32/system_calls.h"

bool operator==(const RECT& a, const RECT& b);
std::ostream& operator<<(std::ostream& out, const RECT& r);
std::ostream& operator<<(std::ostream& out, const MethodReply& reply);

namespace support {

// Runs this thread's messages until the condition holds or the time is up.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 3000);
void pumpFor(int ms);

RECT windowRect(HWND window);
RECT clientRect(HWND window);
RECT workArea(HWND window);
UINT monitorDpi(HWND window);
WINDOWPLACEMENT placement(HWND window);

// Records what the window asks of the calls Wine cannot show, and forwards to the real ones.
struct CallRecorder {
    bool refuseForeground = false;
    int foregroundRequests = 0;
    std::vector<FLASHWINFO> flashes;
    struct Attribute {
        HWND window;
        DWORD attribute;
        BOOL value;
        DWORD size;
    };
    std::vector<Attribute> attributes;
    struct MessageFilter {
        HWND window;
        UINT message;
        DWORD action;
        bool withInfo;
    };
    std::vector<MessageFilter> messageFilters;
    // The apartment model of each COM start, and how many window objects were still alive at
    // each COM end (a host window lets go of its view before it is gone).
    std::vector<DWORD> comStarts;
    std::vector<int> windowObjectsAtComEnd;

    CallRecorder();
    ~CallRecorder();
    SystemCalls calls() const;
};

// A host window with the stand-in view, in this process, under a title the program's second
// copy never looks for.
class WindowFixture {
public:
    explicit WindowFixture(bool startHidden = false, const SystemCalls& calls = SystemCalls::real());

    bool created() const { return _created; }
    HostWindow& window() { return *_window; }
    HWND handle() const { return _window->handle(); }
    StandInEngineView& view() { return *static_cast<StandInEngineView*>(_window->view()); }
    bool waitForFrames(int frames);
    MethodReply call(const std::string& method, EncodableValue arguments = {});

private:
    std::unique_ptr<HostWindow> _window;
    bool _created = false;
};

}
