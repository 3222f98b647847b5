#pragma once

#include <windows.h>

// The Win32 calls whose effect Wine does not show (it never refuses the foreground, never
// flashes, and keeps no dark-mode attribute). A test swaps in recorders that forward to these.
struct SystemCalls {
    BOOL(WINAPI* setForegroundWindow)(HWND) = nullptr;
    BOOL(WINAPI* flashWindowEx)(PFLASHWINFO) = nullptr;
    HRESULT(WINAPI* dwmSetWindowAttribute)(HWND, DWORD, LPCVOID, DWORD) = nullptr;

    static SystemCalls real();
};
