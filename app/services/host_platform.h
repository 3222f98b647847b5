#pragma once

#include <QCoro/QCoroTask>

// Facts about the platform the program runs on, where the toolkit cannot tell them itself.
class HostPlatform {
public:
    // Whether this is a Chromebook running the phone build. Nothing on the desktop finds that
    // out or remembers it, so the answer here is always no.
    static QCoro::Task<bool> isChromeOS();
};
