#pragma once

#include <string>
#include <vector>

namespace commandLine {

inline constexpr char kHiddenSwitch[] = "--hidden";
// Longest argument converted, in UTF-16 units; the rest is cut off.
inline constexpr int kMaxArgumentUnits = 32767;

// UTF-8 of at most kMaxArgumentUnits units; empty for invalid UTF-16 (a lone surrogate).
std::string utf8FromUtf16(const wchar_t* text);
// The arguments after the program's name, split by the system's rules; empty if unsplittable.
std::vector<std::string> arguments(const wchar_t* commandLine);
// Only the exact switch counts: "--Hidden" or "--hidden2" do not.
bool startsHidden(const std::vector<std::string>& arguments);

}
