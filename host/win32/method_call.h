#pragma once

#include <string>

#include "win32/encodable_value.h"

// One call arriving on a method channel: the method's name and its decoded arguments.
struct MethodCall {
    std::string method;
    EncodableValue arguments;
};
