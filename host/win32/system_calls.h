#pragma once

#include <windows.h>

// The Win32 calls whose effect Wine does not show (it never refuses the foreground, never
// flashes, keeps no dark-mode attribute and has no integrity levels), and COM's start and end,
// whose order only matters on Windows. A test swaps in recorders that forward to these.
struct SystemCalls {
    BOOL(WINAPI* setForegroundWindow)(HWND) = nullptr;
    BOOL(WINAPI* flashWindowEx)(PFLASHWINFO) = nullptr;
    HRESULT(WINAPI* dwmSetWindowAttribute)(HWND, DWORD, LPCVOID, DWORD) = nullptr;
    BOOL(WINAPI* changeWindowMessageFilterEx)(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT) = nullptr;
    HRESULT(WINAPI* coInitializeEx)(LPVOID, DWORD) = nullptr;
    void(WINAPI* coUninitialize)() = nullptr;

    static SystemCalls real();
};
