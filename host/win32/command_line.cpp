/*
 * Converts the process's UTF-16 command line into UTF-8 arguments and finds the hidden switch
 * among them. arguments splits the line with CommandLineToArgvW, drops the program name and
 * converts each remaining argument with utf8FromUtf16; startsHidden then scans that result.
 */
#include "win32/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace commandLine {

std::string utf8FromUtf16(const wchar_t* text)
{
    if (!text)
        return {};
    // wcsnlen stops at the cap even without a terminator. Because an explicit length is passed,
    // the output carries no terminating null.
    const int units = static_cast<int>(wcsnlen(text, kMaxArgumentUnits));
    if (units == 0)
        return {};
    // The first call only measures the output. WC_ERR_INVALID_CHARS makes the call fail on invalid
    // UTF-16, which yields an empty string rather than replacement characters.
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string utf8(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, utf8.data(), bytes, nullptr, nullptr) != bytes)
        return {};
    return utf8;
}

std::vector<std::string> arguments(const wchar_t* commandLine)
{
    int count = 0;
    wchar_t** split = commandLine ? CommandLineToArgvW(commandLine, &count) : nullptr;
    if (!split)
        return {};
    std::vector<std::string> result;
    // Starts at 1 to skip the program's name, so a line holding only the program gives an empty
    // list.
    for (int i = 1; i < count; ++i)
        result.push_back(utf8FromUtf16(split[i]));
    // CommandLineToArgvW returns one block that holds both the pointers and the strings, so it is
    // freed only after every string is converted.
    LocalFree(split);
    return result;
}

bool startsHidden(const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        if (argument == kHiddenSwitch)
            return true;
    }
    return false;
}

}
