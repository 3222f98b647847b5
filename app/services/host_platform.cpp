/*
 * Answers that the program never runs on ChromeOS here.
 */
#include "services/host_platform.h"

QCoro::Task<bool> HostPlatform::isChromeOS()
{
    co_return false;
}
