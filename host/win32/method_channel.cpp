/*
 * Binds a handler to its name on a messenger and removes it when the channel is destroyed.
 */
#include "win32/method_channel.h"

#include <utility>

MethodChannel::MethodChannel(Messenger& messenger, std::string name)
    : _messenger(messenger), _name(std::move(name))
{
}

MethodChannel::~MethodChannel()
{
    // nullptr becomes an empty handler, which removes the channel's entry.
    _messenger.setMethodHandler(_name, nullptr);
}

void MethodChannel::setMethodCallHandler(Messenger::MethodHandler handler)
{
    _messenger.setMethodHandler(_name, std::move(handler));
}
