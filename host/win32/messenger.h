#pragma once

#include <functional>
#include <memory>
#include <string>

#include "win32/method_call.h"
#include "win32/method_result.h"

// The engine's side of the method channels: it decodes incoming calls with the standard
// method codec and hands them to the handler registered under the channel's name.
class Messenger {
public:
    using MethodHandler = std::function<void(const MethodCall&, std::unique_ptr<MethodResult>)>;

    virtual ~Messenger() = default;
    // An empty handler removes the channel's handler; calls then get the not-implemented reply.
    virtual void setMethodHandler(const std::string& channel, MethodHandler handler) = 0;
};
