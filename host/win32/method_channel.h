#pragma once

#include <string>

#include "win32/messenger.h"

// A named channel on a messenger. It removes its handler when it goes, so a call that
// arrives after the owner is gone gets the not-implemented reply instead of a dangling call.
class MethodChannel {
public:
    MethodChannel(Messenger& messenger, std::string name);
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return _name; }
    void setMethodCallHandler(Messenger::MethodHandler handler);

private:
    Messenger& _messenger;
    std::string _name;
};
