#pragma once

#include <windows.h>

// DPI helpers. The newer per-DPI calls are looked up at run time so the program still starts
// on systems without them, falling back to the DPI-unaware forms.
namespace dpiScaling {

inline constexpr UINT kBaseDpi = 96;

// Effective DPI of a monitor; the system DPI where per-monitor DPI is unavailable.
UINT dpiForMonitor(HMONITOR monitor);
// Logical units to pixels, truncated as the window's size and origin are.
int scale(int logical, UINT dpi);
// Grows a client rectangle by the frame of a window of that style at that DPI.
void adjustWindowRectForDpi(RECT& rect, DWORD style, DWORD exStyle, UINT dpi);
// Lets the system scale the caption and borders with the monitor's DPI (skipped if missing).
void enableNonClientDpiScaling(HWND window);

}
