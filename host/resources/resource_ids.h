#pragma once

// Shared by the resource scripts and the code that loads the icon.
#define IDI_APP_ICON 101
