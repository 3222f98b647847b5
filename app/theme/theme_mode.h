#pragma once

// The theme mode lives with the device settings (models never look up to the theme).
#include "models/device_settings.h"
