/*
 * Keeps one icon in the Windows notification area through Shell_NotifyIcon. A hidden top-level
 * window owns the icon and receives both its callback messages and the taskbar's re-creation
 * broadcast. The icon is added when an HICON is first set and added again when a new taskbar
 * appears. Tooltip text is stored and sent only while the icon is present, and balloons show only
 * while it is present too. Clicks become select, context-menu and balloon-click events, read in
 * the version-4 format when the shell accepted it. All shell calls go through a replaceable Calls
 * table.
 */
#include "platform/win32_notify_icon.h"

#ifdef _WIN32

#include <cwchar>

#include "platform/win32_hidden_window.h"

namespace {

// A private message id that the shell posts to the hidden window for this icon's mouse and balloon
// events.
constexpr UINT kCallbackMessage = WM_APP + 0x31;
constexpr UINT kIconId = 1;
constexpr wchar_t kWindowClass[] = L"VornellNotifyIcon";

void copyInto(wchar_t* target, size_t capacity, const std::wstring& text)
{
    // Truncation leaves room for the terminator: 200 characters into a 128-slot field copy 127.
    const size_t n = text.size() < capacity ? text.size() : capacity - 1;
    std::wmemcpy(target, text.data(), n);
    target[n] = L'\0';
}

}

NotifyIcon::Calls NotifyIcon::Calls::real()
{
    return {.shellNotifyIcon = &Shell_NotifyIconW};
}

NotifyIcon::NotifyIcon(Events events, Calls calls) : _events(std::move(events)), _calls(calls)
{
    // A Calls with no function falls back to the real shell call.
    if (!_calls.shellNotifyIcon)
        _calls = Calls::real();
    _taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // Top-level, to hear the taskbar's broadcast that it has been (re)created.
    _window = hidden_window::create(kWindowClass, L"Vornell notification icon", &NotifyIcon::windowProc, this);
    // A program run with raised rights would otherwise never hear a normal taskbar's broadcast.
    if (_window && _taskbarCreated)
        ChangeWindowMessageFilterEx(_window, _taskbarCreated, MSGFLT_ALLOW, nullptr);
}

NotifyIcon::~NotifyIcon()
{
    remove();
    hidden_window::release(_window);
}

LRESULT CALLBACK NotifyIcon::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (auto* self = static_cast<NotifyIcon*>(hidden_window::owner(window, message, lparam)))
        return self->_handle(message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT NotifyIcon::_handle(UINT message, WPARAM wparam, LPARAM lparam)
{
    // RegisterWindowMessageW returns 0 on failure, and this check keeps message 0 from being taken
    // for the broadcast.
    if (message == _taskbarCreated && _taskbarCreated != 0) {
        // A new taskbar knows no icon of ours, whatever was shown before.
        _added = false;
        if (_icon)
            _add();
        return 0;
    }
    if (message != kCallbackMessage)
        return DefWindowProcW(_window, message, wparam, lparam);

    // An event may end with this object gone, so each runs from a copy.
    const auto run = [](std::function<void()> event) {
        if (event)
            event();
    };
    // Under version 4 the event is in the low word of lparam; older shells pass the bare mouse
    // message.
    const UINT event = _version4 ? LOWORD(lparam) : UINT(lparam);
    switch (event) {
    // Version 4 reports select and key-select, while older shells send only the raw button-up, so
    // each click is reported once under either format.
    case NIN_SELECT:
    case NIN_KEYSELECT:
        if (_version4)
            run(_events.select);
        break;
    case WM_LBUTTONUP:
        if (!_version4)
            run(_events.select);
        break;
    case WM_CONTEXTMENU:
        if (_version4)
            run(_events.contextMenu);
        break;
    case WM_RBUTTONUP:
        if (!_version4)
            run(_events.contextMenu);
        break;
    case NIN_BALLOONUSERCLICK:
        run(_events.balloonClick);
        break;
    default:
        break;
    }
    return 0;
}

NOTIFYICONDATAW NotifyIcon::_data(UINT flags) const
{
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = _window;
    data.uID = kIconId;
    data.uFlags = flags;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = _icon;
    copyInto(data.szTip, std::size(data.szTip), _tip);
    return data;
}

bool NotifyIcon::_add()
{
    if (!_window || !_icon)
        return false;
    NOTIFYICONDATAW data = _data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    // NIF_SHOWTIP is needed for a version-4 icon to show the standard tooltip.
    if (!_calls.shellNotifyIcon(NIM_ADD, &data)) {
        // Still there from before a taskbar restart that was not announced to us.
        if (!_calls.shellNotifyIcon(NIM_MODIFY, &data))
            return false;
    }
    _added = true;
    // Asked after every add, because a new taskbar forgets the version; if this fails, the older
    // message format stays in use.
    data.uVersion = NOTIFYICON_VERSION_4;
    _version4 = _calls.shellNotifyIcon(NIM_SETVERSION, &data) != FALSE;
    return true;
}

bool NotifyIcon::setIcon(HICON icon)
{
    _icon = icon;
    if (!icon) {
        remove();
        return true;
    }
    // The first icon, or the first after remove() or a taskbar restart, is added rather than
    // modified.
    if (!_added)
        return _add();
    NOTIFYICONDATAW data = _data(NIF_ICON);
    return _calls.shellNotifyIcon(NIM_MODIFY, &data) != FALSE;
}

bool NotifyIcon::setToolTip(const std::wstring& text)
{
    _tip = fit(text, kTipChars);
    // Kept for the icon's next showing.
    if (!_added)
        return true;
    NOTIFYICONDATAW data = _data(NIF_TIP | NIF_SHOWTIP);
    return _calls.shellNotifyIcon(NIM_MODIFY, &data) != FALSE;
}

bool NotifyIcon::showBalloon(const std::wstring& title, const std::wstring& text, BalloonKind kind, HICON balloonIcon)
{
    if (!_added)
        return false;
    NOTIFYICONDATAW data = _data(NIF_INFO);
    copyInto(data.szInfoTitle, std::size(data.szInfoTitle), fit(title, kTitleChars));
    copyInto(data.szInfo, std::size(data.szInfo), fit(text, kTextChars));
    // Every balloon is flagged NIIF_NOSOUND, so the balloon itself stays silent.
    data.dwInfoFlags = NIIF_NOSOUND;
    if (balloonIcon) {
        // A given balloon icon replaces the stock info or warning icon and is shown large.
        data.dwInfoFlags |= NIIF_USER | NIIF_LARGE_ICON;
        data.hBalloonIcon = balloonIcon;
    } else {
        data.dwInfoFlags |= kind == BalloonKind::warning ? NIIF_WARNING : NIIF_INFO;
    }
    return _calls.shellNotifyIcon(NIM_MODIFY, &data) != FALSE;
}

bool NotifyIcon::hideBalloon()
{
    if (!_added)
        return true;
    // An empty text is how the notification area takes a balloon down.
    NOTIFYICONDATAW data = _data(NIF_INFO);
    data.dwInfoFlags = NIIF_NOSOUND;
    return _calls.shellNotifyIcon(NIM_MODIFY, &data) != FALSE;
}

void NotifyIcon::remove()
{
    // This is cleared even when nothing is shown, so a later taskbar restart will not bring the
    // icon back.
    _icon = nullptr;
    if (!_added)
        return;
    NOTIFYICONDATAW data = _data(0);
    _calls.shellNotifyIcon(NIM_DELETE, &data);
    _added = false;
}

std::wstring NotifyIcon::fit(const std::wstring& text, size_t most)
{
    if (text.size() <= most)
        return text;
    if (most == 0)
        return {};
    // One slot is kept for the ellipsis: fitting 10 characters into 5 keeps 4 and adds the
    // ellipsis.
    size_t cut = most - 1;
    // Never half a character.
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF)
        --cut;
    return text.substr(0, cut) + L"\u2026";
}

#endif
