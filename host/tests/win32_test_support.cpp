#include "win32_test_support.h"

#include <shellscalingapi.h>

#include <chrono>

#include "win32/host_identity.h"

bool operator==(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::ostream& operator<<(std::ostream& out, const RECT& r)
{
    return out << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

// Only a bool success value is printed, because the window channel's replies are bools; any other
// success value prints as "not a bool".
std::ostream& operator<<(std::ostream& out, const MethodReply& reply)
{
    switch (reply.kind) {
    case MethodReply::Kind::notImplemented:
        return out << "not implemented";
    case MethodReply::Kind::error:
        return out << "error " << reply.errorCode;
    case MethodReply::Kind::success:
        if (const bool* value = std::get_if<bool>(&reply.value))
            return out << "success " << (*value ? "true" : "false");
        return out << "success (not a bool)";
    }
    // Reached only for a kind value outside the enum; the stream is returned unchanged.
    return out;
}

namespace support {

// The condition is checked before any pumping, so one that already holds returns true at once. The
// clock is checked only between rounds, so the call can run somewhat past timeoutMs; false means
// the deadline passed with the condition still unmet.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Checked again after draining so the loop does not wait if dispatching met the condition;
        // otherwise it waits at most 10 ms for new input before testing the clock again.
        if (!condition())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

void pumpFor(int ms)
{
    // The condition never holds, so the pump runs for the full ms and its false result is ignored.
    pumpUntil([] { return false; }, ms);
}

RECT windowRect(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

RECT clientRect(HWND window)
{
    RECT r{};
    GetClientRect(window, &r);
    return r;
}

RECT workArea(HWND window)
{
    // cbSize must be set before GetMonitorInfoW; if that call fails, the zeroed rectangle comes
    // back.
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcWork;
}

UINT monitorDpi(HWND window)
{
    UINT x = 0, y = 0;
    // Falls back to 96 when the query fails; only the horizontal DPI is returned.
    if (FAILED(GetDpiForMonitor(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI, &x, &y)))
        return 96;
    return x;
}

WINDOWPLACEMENT placement(HWND window)
{
    WINDOWPLACEMENT placed{};
    placed.length = sizeof placed;
    GetWindowPlacement(window, &placed);
    return placed;
}

namespace {

// The hooks are plain function pointers with no context, so this is their only way to reach the
// live recorder.
CallRecorder* activeRecorder = nullptr;

BOOL WINAPI recordForeground(HWND window)
{
    ++activeRecorder->foregroundRequests;
    if (activeRecorder->refuseForeground)
        return FALSE;
    return SetForegroundWindow(window);
}

BOOL WINAPI recordFlash(PFLASHWINFO info)
{
    activeRecorder->flashes.push_back(*info);
    return FlashWindowEx(info);
}

HRESULT WINAPI recordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size)
{
    // Only BOOL-sized attributes have their value read; others are logged as -1, and their size is
    // kept so a test can tell the two cases apart.
    const BOOL flag = size == sizeof(BOOL) ? *static_cast<const BOOL*>(value) : -1;
    activeRecorder->attributes.push_back({window, attribute, flag, size});
    return SystemCalls::real().dwmSetWindowAttribute(window, attribute, value, size);
}

BOOL WINAPI recordMessageFilter(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT info)
{
    // Only whether a CHANGEFILTERSTRUCT was passed is kept, not its contents.
    activeRecorder->messageFilters.push_back({window, message, action, info != nullptr});
    return SystemCalls::real().changeWindowMessageFilterEx(window, message, action, info);
}

HRESULT WINAPI recordComStart(LPVOID reserved, DWORD model)
{
    activeRecorder->comStarts.push_back(model);
    return SystemCalls::real().coInitializeEx(reserved, model);
}

void WINAPI recordComEnd()
{
    // Taken before COM ends, so a test can check that no window object outlived COM.
    activeRecorder->windowObjectsAtComEnd.push_back(Win32Window::liveCount());
    SystemCalls::real().coUninitialize();
}

}

CallRecorder::CallRecorder()
{
    // The most recently constructed recorder receives the calls, and destroying any recorder
    // clears the pointer.
    activeRecorder = this;
}

CallRecorder::~CallRecorder()
{
    activeRecorder = nullptr;
}

SystemCalls CallRecorder::calls() const
{
    return {
        .setForegroundWindow = &recordForeground,
        .flashWindowEx = &recordFlash,
        .dwmSetWindowAttribute = &recordAttribute,
        .changeWindowMessageFilterEx = &recordMessageFilter,
        .coInitializeEx = &recordComStart,
        .coUninitialize = &recordComEnd,
    };
}

WindowFixture::WindowFixture(bool startHidden, const SystemCalls& calls)
    : _window(std::make_unique<HostWindow>(EngineProject{}, startHidden, &StandInEngineView::create))
{
    _window->setSystemCalls(calls);
    // The creation result is kept; waitForFrames returns false at once when creation failed.
    _created = _window->create(L"Vornell (in-process test)", {10, 10}, {1280, 720});
}

bool WindowFixture::waitForFrames(int frames)
{
    return _created && pumpUntil([&] { return view().frameCount() >= frames; });
}

MethodReply WindowFixture::call(const std::string& method, EncodableValue arguments)
{
    const std::optional<MethodReply> reply =
        view().invoke(hostIdentity::kWindowChannelName, MethodCall{method, std::move(arguments)});
    // A call that gets no reply is turned into an error reply with the code "no reply", so tests
    // always have a MethodReply to compare.
    return reply ? *reply : MethodReply{MethodReply::Kind::error, {}, "no reply", {}};
}

}
