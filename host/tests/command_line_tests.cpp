// Command-line splitting, UTF-8 conversion and the start-hidden switch.
#include <string>
#include <vector>

#define TEST_GROUP "commandLine"
#include "test_harness.h"
#include "win32/command_line.h"

using Arguments = std::vector<std::string>;

namespace {

// Wraps each argument in brackets so empty arguments and boundaries show: {"a b"} gives "[a b]"
// while {"a", "b"} gives "[a][b]", two lists that plain concatenation would make equal.
std::string join(const Arguments& arguments)
{
    std::string out;
    for (const std::string& a : arguments)
        out += "[" + a + "]";
    return out;
}

}

TEST(utf8ConversionCutsAtLimitAndRejectsInvalidText)
{
    struct Case {
        const char* label;
        std::wstring text;
        std::string expected;
    };
    const std::wstring longText(40000, L'a');
    // Invalid text, such as a lone surrogate, gives an empty string rather than a partial one, and
    // a 40000-unit input comes back cut to exactly 32767 bytes.
    const std::vector<Case> cases{
        {"ascii", L"--hidden", "--hidden"},
        {"umlauts", L"Gr\u00fc\u00dfe", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"surrogate pair", L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
        {"lone surrogate", L"a\xd800z", ""},
        {"empty", L"", ""},
        {"cut at 32767 units", longText, std::string(32767, 'a')},
    };
    for (const Case& c : cases) {
        harness::Row row(c.label);
        CHECK(commandLine::utf8FromUtf16(c.text.c_str()) == c.expected);
    }
}

TEST(commandLineSplitsBySystemRulesAndSkipsProgramName)
{
    struct Case {
        const wchar_t* commandLine;
        Arguments expected;
    };
    // The first token is the program name and is dropped, quoted or not; a backslash-escaped quote
    // stays inside its argument, and an empty quoted pair yields an empty argument.
    const std::vector<Case> cases{
        {L"vornell.exe", {}},
        {L"vornell.exe --hidden", {"--hidden"}},
        {L"\"C:\\Program Files\\Vornell\\vornell.exe\" \"two words\" x", {"two words", "x"}},
        {L"vornell.exe a\\\"b \"\"", {"a\"b", ""}},
        {L"vornell.exe \x00e9t\x00e9", {"\xc3\xa9t\xc3\xa9"}},
    };
    for (const Case& c : cases) {
        harness::Row row(commandLine::utf8FromUtf16(c.commandLine));
        const Arguments actual = commandLine::arguments(c.commandLine);
        CHECK_EQ(join(actual), join(c.expected));
    }
    // A null command line gives no arguments.
    CHECK(commandLine::arguments(nullptr).empty());
}

TEST(onlyTheExactSwitchStartsHidden)
{
    struct Case {
        Arguments arguments;
        bool hidden;
    };
    // Only an argument equal byte for byte to the switch counts, wherever it sits in the list;
    // other cases, suffixes, trailing spaces and single-dash forms do not.
    const std::vector<Case> cases{
        {{}, false},
        {{"--hidden"}, true},
        {{"x", "--hidden", "y"}, true},
        {{"--Hidden"}, false},
        {{"--HIDDEN"}, false},
        {{"--hidden2"}, false},
        {{"--hidden "}, false},
        {{"-hidden"}, false},
        {{"--hidden=1"}, false},
        {{""}, false},
    };
    for (const Case& c : cases) {
        harness::Row row(join(c.arguments));
        CHECK_EQ(commandLine::startsHidden(c.arguments), c.hidden);
    }
}
