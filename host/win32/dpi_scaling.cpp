/*
 * Resolves the per-DPI system functions by name at run time, each once per process through a
 * function-local static, and falls back to the older DPI-unaware calls when a lookup fails.
 * dpiForMonitor tries Shcore first, then the screen's DPI, then the base DPI; scale turns logical
 * units into pixels for a given DPI.
 */
#include "win32/dpi_scaling.h"

namespace dpiScaling {

namespace {

template <typename Function>
Function lookUp(const wchar_t* module, const char* name)
{
    // An already-loaded module is used first. A library loaded here is never freed, so the stored
    // function pointers stay valid for the life of the process.
    HMODULE handle = GetModuleHandleW(module);
    if (!handle)
        handle = LoadLibraryW(module);
    if (!handle)
        return nullptr;
    // A missing export gives nullptr, which every caller treats as "use the fallback".
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

}

UINT dpiForMonitor(HMONITOR monitor)
{
    // MDT_EFFECTIVE_DPI is 0.
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const auto getDpiForMonitor = lookUp<GetDpiForMonitorFn>(L"Shcore.dll", "GetDpiForMonitor");
    if (getDpiForMonitor && monitor) {
        UINT x = 0, y = 0;
        // A successful call that reports 0 is not trusted; control falls through to the screen
        // DC's DPI, and then to kBaseDpi if that is also unavailable.
        if (SUCCEEDED(getDpiForMonitor(monitor, 0, &x, &y)) && x > 0)
            return x;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

int scale(int logical, UINT dpi)
{
    // The result is truncated toward zero: 1280 at 144 DPI gives 1920, and 10 at 120 DPI gives
    // 12.5, which becomes 12.
    return static_cast<int>(logical * (static_cast<double>(dpi) / kBaseDpi));
}

void adjustWindowRectForDpi(RECT& rect, DWORD style, DWORD exStyle, UINT dpi)
{
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = lookUp<AdjustForDpiFn>(L"User32.dll", "AdjustWindowRectExForDpi");
    // The attempt runs on a copy so a failed call cannot alter rect before the fallback; the
    // fallback ignores dpi and uses the system's metrics.
    RECT attempt = rect;
    if (adjustForDpi && adjustForDpi(&attempt, style, FALSE, exStyle, dpi)) {
        rect = attempt;
        return;
    }
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
}

void enableNonClientDpiScaling(HWND window)
{
    using EnableFn = BOOL(WINAPI*)(HWND);
    static const auto enable = lookUp<EnableFn>(L"User32.dll", "EnableNonClientDpiScaling");
    if (enable)
        enable(window);
}

}
