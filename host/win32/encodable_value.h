#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

// A value as the engine's standard method encoding carries it. The alternatives are kept
// apart on purpose: a 32-bit integer, a 64-bit integer, a real and a text are different
// values on the wire, and the window channel accepts only the first for sizes.
class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<std::string, EncodableValue>;

class EncodableValue
    : public std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                          EncodableList, EncodableMap> {
public:
    using variant::variant;
    // Without this a string literal would pick the bool alternative.
    EncodableValue(const char* text) : variant(std::string(text)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
};
