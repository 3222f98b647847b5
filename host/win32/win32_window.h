#pragma once

#include <windows.h>

#include <string>

#include "win32/system_calls.h"

// A top-level window of the host's window class with the operations the window channel and a
// second copy of the program ask for: present, fit, unfit, hide. Closing only hides it.
class Win32Window {
public:
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Origin and size are logical units, scaled by the DPI of the monitor nearest the origin.
    // The window starts hidden.
    bool create(const std::wstring& title, Point origin, Size size);
    // Destroys the window (if any) and unregisters the class when no window object is left.
    void destroy();
    bool show();

    // Returns whether the window was visible before.
    bool present();
    // w and h are the wanted client size in logical units.
    void fitTo(int w, int h);
    void unfit();
    void hide();

    void setChildContent(HWND content);
    void setQuitOnClose(bool quitOnClose) { _quitOnClose = quitOnClose; }
    void setSystemCalls(const SystemCalls& calls) { _calls = calls; }
    HWND handle() const { return _window; }
    bool isFitted() const { return _fitSaved; }

    static int liveCount();
    static bool isClassRegistered();

protected:
    virtual LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool onCreate();
    virtual void onDestroy();

    HWND childContent() const { return _childContent; }

private:
    static LRESULT CALLBACK _windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static Win32Window* _fromHandle(HWND window);
    void _applyTheme();

    bool _quitOnClose = false;
    HWND _window = nullptr;
    HWND _childContent = nullptr;
    bool _fitSaved = false;
    WINDOWPLACEMENT _savedPlacement{};
    // Set when an unfit of a hidden window could restore its place but not its state.
    bool _showSavedStateOnPresent = false;
    SystemCalls _calls = SystemCalls::real();
};
