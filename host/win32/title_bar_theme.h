#pragma once

#include <windows.h>

#include <optional>

#include "win32/system_calls.h"

// The title bar follows the user's app theme (Settings > Personalisation > Colours).
namespace titleBarTheme {

inline constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
inline constexpr DWORD kDarkModeAttribute = 20;

// "AppsUseLightTheme" of the current user; none when it cannot be read.
std::optional<DWORD> readAppsUseLightTheme();
// Sets the dark-mode attribute from that value; leaves the window alone when it is unreadable.
void apply(HWND window, const SystemCalls& calls);

}
