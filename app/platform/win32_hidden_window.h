#pragma once

// Plain Win32, no Qt.
#ifdef _WIN32

#include <windows.h>

// A hidden top-level window that hands its messages to an owner object. Top-level, not
// message-only: only top-levels hear broadcasts (the taskbar's creation, power changes).
namespace hidden_window {

// Registers the class on first use; null when the window cannot be made.
HWND create(const wchar_t* className, const wchar_t* title, WNDPROC proc, void* owner);
// The owner given to create(), for the window procedure; null while the window is being made
// and once release() has run.
void* owner(HWND window, UINT message, LPARAM lparam);
// Stops the messages reaching the owner, then destroys the window.
void release(HWND window);

}

#endif
