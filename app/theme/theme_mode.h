#pragma once

// Which palette the application uses: always light, always dark, or whatever the desktop prefers.
enum class ThemeMode { light, dark, system };
