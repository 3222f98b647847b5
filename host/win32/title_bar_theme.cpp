/*
 * Reads the user's app theme from the registry and sets the window's dark-mode DWM attribute from
 * it.
 */
#include "win32/title_bar_theme.h"

namespace titleBarTheme {

std::optional<DWORD> readAppsUseLightTheme()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    // RRF_RT_REG_DWORD makes a value of any other type fail, giving none.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue,
                                        RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

void apply(HWND window, const SystemCalls& calls)
{
    const std::optional<DWORD> light = readAppsUseLightTheme();
    if (!light || !window)
        return;
    // A value of 0 gives TRUE (dark); any other value, e.g. 1, gives FALSE.
    const BOOL dark = *light == 0 ? TRUE : FALSE;
    calls.dwmSetWindowAttribute(window, kDarkModeAttribute, &dark, sizeof dark);
}

}
