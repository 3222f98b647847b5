/*
 * Runs the tests that TEST put into registry(), one after another, and prints a PASS or FAIL line
 * with the time taken for each. fail appends to a list that runAll clears before every test, so
 * each test reports only its own failures. Row objects push and pop labels on a stack, and fail
 * tags a message with the innermost label.
 */
#include "test_harness.h"

#include <chrono>
#include <cstdio>

namespace harness {

namespace {

std::vector<std::string> failures;
std::vector<std::string> rows;

}

std::vector<TestCase>& registry()
{
    static std::vector<TestCase> tests;
    return tests;
}

void fail(const std::string& what, const char* file, int line)
{
    std::string message = std::string(file) + ":" + std::to_string(line) + ": " + what;
    if (!rows.empty())
        message += " [" + rows.back() + "]";
    failures.push_back(message);
}

Row::Row(std::string label)
{
    rows.push_back(std::move(label));
}

Row::~Row()
{
    rows.pop_back();
}

int runAll(const std::vector<std::string>& filters)
{
    int passed = 0;
    int failed = 0;
    for (const TestCase& test : registry()) {
        const std::string name = std::string(test.group) + "." + test.name;
        if (!filters.empty()) {
            bool wanted = false;
            for (const std::string& filter : filters)
                wanted = wanted || name.find(filter) != std::string::npos;
            if (!wanted)
                continue;
        }
        failures.clear();
        const auto start = std::chrono::steady_clock::now();
        test.function();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (failures.empty()) {
            ++passed;
            std::printf("PASS %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
        } else {
            ++failed;
            std::printf("FAIL %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
            for (const std::string& failure : failures)
                std::printf("    %s\n", failure.c_str());
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    // A run that failed a test, or ran none because no filter matched, ends with 1.
    return failed == 0 && passed > 0 ? 0 : 1;
}

}
