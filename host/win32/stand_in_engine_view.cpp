/*
 * A window-backed EngineView whose frames are counted and shown, with hooks a test can drive. A
 * frame is requested by forceRedraw or WM_SIZE, which post kRenderMessage at most once until it is
 * handled. _windowProc then calls _renderFrame, which bumps the count, runs the one-shot
 * next-frame callback and writes "frames N" into the title. WM_PAINT draws the same count. The
 * object is found through GWLP_USERDATA; the constructor sets it and the destructor clears it, so
 * the window reaches the object only between the two.
 */
#include "win32/stand_in_engine_view.h"

#include <string>
#include <utility>

namespace {

constexpr wchar_t kClassName[] = L"VornellStandInView";
constexpr UINT kRenderMessage = WM_APP + 1;

void registerClassOnce()
{
    // A function-local static runs once per process; a failed registration is not retried,
    // CreateWindowExW then fails and create() returns null.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        // Messages sent while CreateWindowExW runs go to DefWindowProcW; the constructor swaps in
        // _windowProc afterwards.
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kClassName;
        return RegisterClassExW(&windowClass) != 0;
    }();
    (void)registered;
}

}

std::unique_ptr<EngineView> StandInEngineView::create(HWND, int width, int height, const EngineProject& project)
{
    wchar_t mode[16] = {};
    // Only the exact value "fail" refuses a view; an unset or different value builds one.
    if (GetEnvironmentVariableW(kFailVariable, mode, 16) > 0 && std::wstring(mode) == L"fail")
        return nullptr;
    auto view = std::make_unique<StandInEngineView>(width, height, project);
    // A null window means CreateWindowExW failed, and that is reported as no view.
    if (!view->nativeWindow())
        return nullptr;
    return view;
}

StandInEngineView::StandInEngineView(int width, int height, EngineProject project)
    : _project(std::move(project))
{
    registerClassOnce();
    // A hidden popup until the host makes it its child, as the engine's own view starts.
    _window = CreateWindowExW(0, kClassName, L"frames 0", WS_POPUP | WS_CLIPSIBLINGS, 0, 0, width, height,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (_window) {
        // The user data is set before the procedure is swapped, so the first message _windowProc
        // sees already finds the object.
        SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetWindowLongPtrW(_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StandInEngineView::_windowProc));
    }
}

StandInEngineView::~StandInEngineView()
{
    if (_window) {
        // Cleared first, so messages sent during DestroyWindow go to DefWindowProcW rather than a
        // dying object.
        SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
        DestroyWindow(_window);
    }
}

std::optional<LRESULT> StandInEngineView::handleTopLevelMessage(HWND, UINT message, WPARAM, LPARAM)
{
    // Returns the stored result for a message registered with takeMessage; none lets the host
    // handle it.
    const auto taken = _takenMessages.find(message);
    if (taken == _takenMessages.end())
        return std::nullopt;
    return taken->second;
}

void StandInEngineView::registerPlugin(const std::string& registrarName)
{
    _plugins.push_back(registrarName);
}

void StandInEngineView::setNextFrameCallback(std::function<void()> callback)
{
    _nextFrame = std::move(callback);
}

void StandInEngineView::forceRedraw()
{
    // Frames come from the message loop, as the engine's do, never from inside the caller.
    if (_window && !_framePending && PostMessageW(_window, kRenderMessage, 0, 0))
        _framePending = true;
}

void StandInEngineView::reloadSystemFonts()
{
    ++_fontReloads;
}

void StandInEngineView::setMethodHandler(const std::string& channel, MethodHandler handler)
{
    if (handler)
        _handlers[channel] = std::move(handler);
    else
        _handlers.erase(channel);
}

std::optional<MethodReply> StandInEngineView::invoke(const std::string& channel, const MethodCall& call)
{
    std::optional<MethodReply> reply;
    // The reply is filled only if the handler answers before it returns; otherwise none is
    // returned.
    auto result = std::make_unique<MethodResult>([&reply](const MethodReply& r) { reply = r; });
    const auto handler = _handlers.find(channel);
    if (handler == _handlers.end()) {
        result->notImplemented();
        return reply;
    }
    // A copy: the handler may remove itself.
    MethodHandler callHandler = handler->second;
    callHandler(call, std::move(result));
    return reply;
}

void StandInEngineView::_renderFrame()
{
    // Cleared first, so forceRedraw called from the callback schedules a following frame.
    _framePending = false;
    ++_frames;
    InvalidateRect(_window, nullptr, FALSE);
    if (_nextFrame) {
        // Moved out and cleared before the call, so the callback runs once and may set a new one
        // without it being wiped.
        std::function<void()> callback = std::move(_nextFrame);
        _nextFrame = nullptr;
        callback();
    }
    // Written after the callback, so a test that sees "frames N" knows frame N's callback has run.
    SetWindowTextW(_window, (L"frames " + std::to_wstring(_frames)).c_str());
}

void StandInEngineView::_paint()
{
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(_window, &paint);
    RECT client{};
    GetClientRect(_window, &client);
    // The brush is created and freed on each paint.
    HBRUSH background = CreateSolidBrush(RGB(0x12, 0x16, 0x1C));
    FillRect(dc, &client, background);
    DeleteObject(background);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xE6, 0xEA, 0xF0));
    const std::wstring text = L"Vornell (stand-in view, frame " + std::to_wstring(_frames) + L")";
    DrawTextW(dc, text.c_str(), -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    EndPaint(_window, &paint);
}

LRESULT CALLBACK StandInEngineView::_windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Null before the constructor sets it and after the destructor clears it; then every message
    // goes to DefWindowProcW.
    auto* self = reinterpret_cast<StandInEngineView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
        switch (message) {
        case kRenderMessage:
            self->_renderFrame();
            return 0;
        case WM_PAINT:
            self->_paint();
            return 0;
        case WM_SIZE:
            // A new size means a new frame, as with the engine.
            self->forceRedraw();
            // Falls through to DefWindowProcW, which still handles the resize.
            break;
        default:
            break;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}
