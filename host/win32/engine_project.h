#pragma once

#include <string>
#include <vector>

// Where the engine finds its files, relative to the executable's folder (the engine resolves
// them), and the arguments handed to the application's entry.
struct EngineProject {
    std::wstring dataPath = L"data";
    std::wstring assetsPath = L"data\\assets";
    std::wstring icuDataPath = L"data\\icudtl.dat";
    std::wstring appModulePath = L"data\\app.so";
    std::vector<std::string> entryArguments;
};
