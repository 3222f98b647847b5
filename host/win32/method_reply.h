#pragma once

#include <string>

#include "win32/encodable_value.h"

// What goes back for one call. "notImplemented" is the empty reply the engine sends for a
// method nobody handles.
struct MethodReply {
    enum class Kind { success, error, notImplemented };

    Kind kind = Kind::notImplemented;
    EncodableValue value;
    std::string errorCode;
    std::string errorMessage;
};
