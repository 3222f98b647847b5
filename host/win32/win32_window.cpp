#include "win32/win32_window.h"

#include <cwchar>

#include "resource_ids.h"
#include "win32/dpi_scaling.h"
#include "win32/host_identity.h"
#include "win32/title_bar_theme.h"

namespace {

constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr UINT kQuietMove = SWP_NOZORDER | SWP_NOACTIVATE;
constexpr wchar_t kAppModeSetting[] = L"ImmersiveColorSet";

int liveWindows = 0;
bool classRegistered = false;

}

Win32Window::Win32Window()
{
    ++liveWindows;
}

Win32Window::~Win32Window()
{
    --liveWindows;
    destroy();
}

int Win32Window::liveCount()
{
    return liveWindows;
}

bool Win32Window::isClassRegistered()
{
    return classRegistered;
}

bool Win32Window::create(const std::wstring& title, Point origin, Size size)
{
    destroy();

    if (!classRegistered) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &Win32Window::_windowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = hostIdentity::kWindowClassName;
        classRegistered = RegisterClassExW(&windowClass) != 0;
    }

    const POINT originPoint{origin.x, origin.y};
    const UINT dpi = dpiScaling::dpiForMonitor(MonitorFromPoint(originPoint, MONITOR_DEFAULTTONEAREST));
    HWND window = CreateWindowExW(0, hostIdentity::kWindowClassName, title.c_str(), kWindowStyle,
                                  dpiScaling::scale(origin.x, dpi), dpiScaling::scale(origin.y, dpi),
                                  dpiScaling::scale(size.width, dpi), dpiScaling::scale(size.height, dpi),
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window) {
        // WM_NCCREATE may have stored a handle the system has already destroyed.
        _window = nullptr;
        return false;
    }

    // A second copy runs with the user's normal rights; an elevated first copy would drop its
    // message without this.
    _calls.changeWindowMessageFilterEx(window, hostIdentity::presentWindowMessage(), MSGFLT_ALLOW, nullptr);
    _applyTheme();
    return onCreate();
}

void Win32Window::destroy()
{
    onDestroy();
    if (_window) {
        // Forget the handle first: DestroyWindow re-enters through WM_DESTROY.
        HWND window = _window;
        _window = nullptr;
        DestroyWindow(window);
    }
    if (liveWindows == 0 && classRegistered) {
        // Fails while a window of the class is still being torn down; the outer call retries.
        if (UnregisterClassW(hostIdentity::kWindowClassName, GetModuleHandleW(nullptr)))
            classRegistered = false;
    }
}

bool Win32Window::show()
{
    return _window && ShowWindow(_window, SW_SHOWNORMAL);
}

bool Win32Window::present()
{
    if (!_window)
        return false;
    const bool wasVisible = IsWindowVisible(_window) != FALSE;
    int command = IsIconic(_window) ? SW_RESTORE : SW_SHOW;
    if (_showSavedStateOnPresent && !wasVisible)
        command = _savedPlacement.showCmd == SW_SHOWMAXIMIZED ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    _showSavedStateOnPresent = false;
    ShowWindow(_window, command);
    // Topmost and straight back lifts the window above the others without pinning it there.
    SetWindowPos(_window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetWindowPos(_window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (!_calls.setForegroundWindow(_window)) {
        // The system refused the foreground: make the user see it instead.
        FLASHWINFO flash{};
        flash.cbSize = sizeof flash;
        flash.hwnd = _window;
        flash.dwFlags = FLASHW_CAPTION | FLASHW_TRAY | FLASHW_TIMERNOFG;
        flash.uCount = 0;
        flash.dwTimeout = 0;
        _calls.flashWindowEx(&flash);
    }
    return wasVisible;
}

void Win32Window::fitTo(int w, int h)
{
    if (!_window || w < 1 || h < 1)
        return;
    if (!_fitSaved) {
        // The placement, not the outer rectangle: that of a minimised or maximised window is
        // not the size it comes back to.
        WINDOWPLACEMENT current{};
        current.length = sizeof current;
        if (!GetWindowPlacement(_window, &current))
            return;
        _savedPlacement = current;
        _fitSaved = true;
    }

    HMONITOR monitor = MonitorFromWindow(_window, MONITOR_DEFAULTTONEAREST);
    const UINT dpi = dpiScaling::dpiForMonitor(monitor);
    RECT frame{0, 0, dpiScaling::scale(w, dpi), dpiScaling::scale(h, dpi)};
    dpiScaling::adjustWindowRectForDpi(frame, kWindowStyle, 0, dpi);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;

    RECT current{};
    GetWindowRect(_window, &current);
    int left = current.left;
    int top = current.top;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor && GetMonitorInfoW(monitor, &info)) {
        const RECT& work = info.rcWork;
        const int workWidth = work.right - work.left;
        const int workHeight = work.bottom - work.top;
        width = width < workWidth ? width : workWidth;
        height = height < workHeight ? height : workHeight;
        left = work.left + (workWidth - width) / 2;
        top = work.top + (workHeight - height) / 2;
    }
    SetWindowPos(_window, nullptr, left, top, width, height, kQuietMove);
}

void Win32Window::unfit()
{
    if (!_fitSaved || !_window)
        return;
    _fitSaved = false;
    WINDOWPLACEMENT placement = _savedPlacement;
    if (!IsWindowVisible(_window)) {
        // Any other command would show the window; its state comes back with the next present.
        placement.showCmd = SW_HIDE;
        _showSavedStateOnPresent = true;
    } else if (IsIconic(_window)) {
        // The user minimised it: it stays down, and comes back up in the saved place.
        placement.showCmd = SW_SHOWMINNOACTIVE;
    } else if (placement.showCmd != SW_SHOWMAXIMIZED) {
        placement.showCmd = SW_SHOWNOACTIVATE;
    }
    SetWindowPlacement(_window, &placement);
}

void Win32Window::hide()
{
    if (!_window)
        return;
    ShowWindow(_window, SW_HIDE);
    unfit();
}

void Win32Window::setChildContent(HWND content)
{
    _childContent = content;
    if (!content || !_window)
        return;
    // The style goes first: a popup given a parent stays a popup.
    SetWindowLongPtrW(content, GWL_STYLE,
                      (GetWindowLongPtrW(content, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_POPUP)) | WS_CHILD);
    SetParent(content, _window);
    RECT client{};
    GetClientRect(_window, &client);
    MoveWindow(content, client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
    ShowWindow(content, SW_SHOW);
    SetFocus(content);
}

bool Win32Window::onCreate()
{
    return true;
}

void Win32Window::onDestroy() {}

LRESULT Win32Window::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == hostIdentity::presentWindowMessage()) {
        present();
        return 0;
    }
    switch (message) {
    case WM_CLOSE:
        hide();
        return 0;
    case WM_DESTROY:
        _window = nullptr;
        destroy();
        if (_quitOnClose)
            PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        if (_childContent) {
            RECT client{};
            GetClientRect(window, &client);
            MoveWindow(_childContent, client.left, client.top, client.right - client.left,
                       client.bottom - client.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (_childContent)
            SetFocus(_childContent);
        return 0;
    case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        if (suggested)
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, kQuietMove);
        return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        _applyTheme();
        return 0;
    case WM_SETTINGCHANGE:
        // A switch between light and dark app mode comes only as this setting.
        if (lparam && std::wcscmp(reinterpret_cast<const wchar_t*>(lparam), kAppModeSetting) == 0) {
            _applyTheme();
            // The title bar keeps its old colours until its frame is recalculated.
            SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | kQuietMove | SWP_FRAMECHANGED);
        }
        return DefWindowProcW(window, message, wparam, lparam);
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

Win32Window* Win32Window::_fromHandle(HWND window)
{
    return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK Win32Window::_windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        dpiScaling::enableNonClientDpiScaling(window);
        self->_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (message == WM_NCDESTROY) {
        // No object is called once its window is gone.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (Win32Window* self = _fromHandle(window))
        return self->messageHandler(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

void Win32Window::_applyTheme()
{
    titleBarTheme::apply(_window, _calls);
}
