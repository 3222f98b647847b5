#include <string>
#include <vector>

#include "test_harness.h"
#include "win32/command_line.h"

// Arguments, if any, select tests whose names contain one of them.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> filters;
    for (int i = 1; i < argc; ++i)
        filters.push_back(commandLine::utf8FromUtf16(argv[i]));
    return harness::runAll(filters);
}
