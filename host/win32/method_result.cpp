/*
 * Delivers at most one reply per call through a one-shot sink; sending an empty reply from the
 * destructor covers any call that was dropped without an answer.
 */
#include "win32/method_result.h"

#include <utility>

MethodResult::MethodResult(Sink sink) : _sink(std::move(sink)) {}

MethodResult::~MethodResult()
{
    // The sink is still set only when no reply was sent.
    if (_sink)
        notImplemented();
}

void MethodResult::success(EncodableValue value)
{
    _send({MethodReply::Kind::success, std::move(value), {}, {}});
}

void MethodResult::error(std::string code, std::string message)
{
    _send({MethodReply::Kind::error, {}, std::move(code), std::move(message)});
}

void MethodResult::notImplemented()
{
    _send({MethodReply::Kind::notImplemented, {}, {}, {}});
}

void MethodResult::_send(MethodReply reply)
{
    if (!_sink)
        return;
    // The sink is moved out and cleared before it runs, so a reply attempted from inside it, or
    // any later one, finds no sink and is dropped.
    Sink sink = std::move(_sink);
    _sink = nullptr;
    sink(reply);
}
