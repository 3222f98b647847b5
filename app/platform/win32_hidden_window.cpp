/*
 * Makes hidden tool windows whose messages reach an owner pointer. create() registers the class
 * once and passes the owner as the creation parameter, owner() stores it on WM_NCCREATE and reads
 * it back after that, and release() clears it before the window is destroyed.
 */
#include "platform/win32_hidden_window.h"

#ifdef _WIN32

namespace hidden_window {

HWND create(const wchar_t* className, const wchar_t* title, WNDPROC proc, void* owner)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    // A class that is already registered is reused, keeping the procedure from its first
    // registration.
    if (!GetClassInfoExW(instance, className, &windowClass)) {
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = proc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = className;
        if (!RegisterClassExW(&windowClass))
            return nullptr;
    }
    return CreateWindowExW(WS_EX_TOOLWINDOW, className, title, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                           owner);
}

void* owner(HWND window, UINT message, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return nullptr;
    }
    return reinterpret_cast<void*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void release(HWND window)
{
    if (!window)
        return;
    // This is cleared first, so messages sent during destruction find no owner.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
}

}

#endif
