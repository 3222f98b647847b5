#pragma once

// Plain Win32, no Qt: the Windows program uses it through Win32TrayIconService, and the Win32
// host's test program drives it with recorded calls.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <string>

// The program's one icon in the notification area, owned through Shell_NotifyIconW. Unlike
// Qt's tray icon it shows balloons without the system's notification sound (the program plays
// its own, or none). The icon comes back by itself when the taskbar is (re)created, so a
// notification area that appears after the program still gets it.
class NotifyIcon {
public:
    struct Calls {
        BOOL(WINAPI* shellNotifyIcon)(DWORD, PNOTIFYICONDATAW) = nullptr;
        static Calls real();
    };

    // Each runs on the thread that made the icon, from its message loop.
    struct Events {
        std::function<void()> select;       // a click or Enter on the icon
        std::function<void()> contextMenu;  // a right click or the menu key
        std::function<void()> balloonClick; // the person clicked the balloon itself
    };

    enum class BalloonKind { information, warning };

    explicit NotifyIcon(Events events, Calls calls = Calls::real());
    ~NotifyIcon();
    NotifyIcon(const NotifyIcon&) = delete;
    NotifyIcon& operator=(const NotifyIcon&) = delete;

    // The hidden window the notification area talks to; null when it could not be made.
    HWND window() const { return _window; }
    // Whether the notification area holds the icon now.
    bool shown() const { return _added; }

    // Shows the icon, or changes it. Not owned. False while there is no notification area;
    // the icon is shown when one appears.
    bool setIcon(HICON icon);
    bool setToolTip(const std::wstring& text);
    // Replaces any balloon. The texts are plain; they are cut to what a balloon holds. The
    // balloon carries `balloonIcon` (not owned) if given, else the icon's.
    bool showBalloon(const std::wstring& title, const std::wstring& text, BalloonKind kind, HICON balloonIcon);
    bool hideBalloon();
    // Takes the icon out of the notification area until the next setIcon.
    void remove();

    // Fixed limits of NOTIFYICONDATAW, with room for the terminating zero.
    static constexpr size_t kTipChars = 127;
    static constexpr size_t kTitleChars = 63;
    static constexpr size_t kTextChars = 255;
    // text cut to at most `most` UTF-16 units, never inside a surrogate pair, with "…" where cut.
    static std::wstring fit(const std::wstring& text, size_t most);

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam);
    NOTIFYICONDATAW _data(UINT flags) const;
    bool _add();

    Events _events;
    Calls _calls;
    HWND _window = nullptr;
    UINT _taskbarCreated = 0;
    HICON _icon = nullptr;
    std::wstring _tip;
    bool _added = false;
    // Version 4 reports clicks as NIN_SELECT and WM_CONTEXTMENU; older ones as raw mouse messages.
    bool _version4 = false;
};

#endif
