#pragma once

#include <functional>
#include <string>

#include "win32/encodable_value.h"
#include "win32/method_reply.h"

// The reply side of one call. Every call gets exactly one reply: later replies are ignored,
// and a result dropped without a reply answers "not implemented" so the caller never waits.
class MethodResult {
public:
    using Sink = std::function<void(const MethodReply&)>;

    explicit MethodResult(Sink sink);
    ~MethodResult();
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(EncodableValue value = {});
    void error(std::string code, std::string message);
    void notImplemented();

private:
    void _send(MethodReply reply);

    Sink _sink;
};
