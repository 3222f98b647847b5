#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// A small harness: Qt Test is not available for MinGW. Tests register themselves with TEST
// under the TEST_GROUP their file defines, and run as "group.name";
// CHECK records a failure and carries on, so one run shows every broken case. The run ends
// with the line "N passed, N failed".
namespace harness {

struct TestCase {
    const char* group;
    const char* name;
    void (*function)();
};

std::vector<TestCase>& registry();
void fail(const std::string& what, const char* file, int line);
// Labels failures with the table row being checked.
class Row {
public:
    explicit Row(std::string label);
    ~Row();
};

struct Registrar {
    Registrar(const char* group, const char* name, void (*function)()) { registry().push_back({group, name, function}); }
};

template <typename A, typename B>
void checkEqual(const A& actual, const B& expected, const char* actualText, const char* expectedText,
                const char* file, int line)
{
    if (actual == expected)
        return;
    std::ostringstream out;
    out << actualText << " == " << expectedText << ": got " << actual << ", expected " << expected;
    fail(out.str(), file, line);
}

// Runs the tests whose "group.name" contains one of the filters (all without filters).
int runAll(const std::vector<std::string>& filters);

}

#define TEST(name)                                                   \
    static void name();                                              \
    static const harness::Registrar name##Registrar(TEST_GROUP, #name, &name); \
    static void name()

#define CHECK(condition) \
    ((condition) ? (void)0 : harness::fail("CHECK(" #condition ")", __FILE__, __LINE__))
// Stops the test when what follows cannot work without it.
#define REQUIRE(condition)                                                  \
    do {                                                                    \
        if (!(condition)) {                                                 \
            harness::fail("REQUIRE(" #condition ")", __FILE__, __LINE__); \
            return;                                                         \
        }                                                                   \
    } while (false)
#define CHECK_EQ(actual, expected) harness::checkEqual((actual), (expected), #actual, #expected, __FILE__, __LINE__)
