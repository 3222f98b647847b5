// vornell.exe as a user starts it: one copy per logon, the start-hidden switch, exit
// statuses, and the resources the executable carries. Each test waits for every copy it
// started to end, so the single-instance mutex is gone before the next one.
#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "resource_ids.h"
#define TEST_GROUP "program"
#include "test_harness.h"
#include "win32/command_line.h"
#include "win32/host_identity.h"
#include "win32/stand_in_engine_view.h"
#include "win32_test_support.h"

namespace {

// Bound for starts, exits and window waits, and for the wait after a forced end in ~Program.
constexpr int kStartTimeoutMs = 15000;

// The program is looked for beside the running test executable: the path is cut after its last
// slash or backslash and the file name appended.
std::wstring programPath()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"vornell.exe";
}

// One started copy of the program. It owns the process and thread handles and ends the copy, if it
// is still running, when it goes out of scope.
class Program {
public:
    explicit Program(const std::wstring& arguments)
    {
        // The path is quoted so spaces in it do not split it; the arguments follow unchanged.
        // CreateProcessW may write into its command line, hence the writable buffer.
        std::wstring commandLine = L"\"" + programPath() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        _started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &_process) != FALSE;
    }
    // A copy still running is ended with status 99 and waited for before its handles are closed.
    ~Program()
    {
        if (!_started)
            return;
        // A zero timeout only polls whether the process has ended.
        if (WaitForSingleObject(_process.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(_process.hProcess, 99);
            WaitForSingleObject(_process.hProcess, kStartTimeoutMs);
        }
        CloseHandle(_process.hThread);
        CloseHandle(_process.hProcess);
    }

    bool started() const { return _started; }
    // The exit status, or -1 if the process is still running after the timeout.
    int exitStatus(int timeoutMs = kStartTimeoutMs) const
    {
        // A timeout and a failed wait both give -1, which never equals the 0 or 1 that the tests
        // expect.
        if (WaitForSingleObject(_process.hProcess, timeoutMs) != WAIT_OBJECT_0)
            return -1;
        DWORD status = 0;
        GetExitCodeProcess(_process.hProcess, &status);
        return static_cast<int>(status);
    }
    // Its main window, found the way a second copy finds it, after the first frame.
    HWND waitForWindow() const
    {
        HWND found = nullptr;
        support::pumpUntil(
            [&] {
                found = ownWindow();
                return found && frames(found) >= 1;
            },
            kStartTimeoutMs);
        // The condition is checked again because pumpUntil's result is not kept; a timeout gives
        // nullptr.
        return found && frames(found) >= 1 ? found : nullptr;
    }
    DWORD threadId() const { return _process.dwThreadId; }

private:
    // Walks every top-level window with the program's class and title and takes the first owned by
    // this process, so windows of other copies are skipped.
    HWND ownWindow() const
    {
        HWND window = nullptr;
        while ((window = FindWindowExW(nullptr, window, hostIdentity::kWindowClassName, hostIdentity::kWindowTitle))) {
            DWORD processId = 0;
            GetWindowThreadProcessId(window, &processId);
            if (processId == _process.dwProcessId)
                return window;
        }
        return nullptr;
    }
    // The stand-in view writes its frame count into its window text.
    static int frames(HWND top)
    {
        // Example: the child's text "frames 12" gives 12. No child, no text, or text not starting
        // with "frames " gives 0.
        HWND view = FindWindowExW(top, nullptr, L"VornellStandInView", nullptr);
        wchar_t text[32] = {};
        if (!view || !GetWindowTextW(view, text, 32) || std::wcsncmp(text, L"frames ", 7) != 0)
            return 0;
        return _wtoi(text + 7);
    }

    bool _started = false;
    PROCESS_INFORMATION _process{};
};

// The namespace and text of the first element of that name in a manifest; none if absent.
struct ManifestElement {
    std::string xmlns;
    std::string text;
};
// The loop skips matches where name is only the start of a longer tag: searching "dpiAware" in
// "<dpiAwareness>" finds 'n' after the name and goes on. Example: <dpiAware
// xmlns="u">true/pm</dpiAware> gives xmlns "u" and text "true/pm". Without a match, or without a
// closing tag, each search passes npos on and the result is empty.
std::optional<ManifestElement> manifestElement(const std::string& xml, const std::string& name)
{
    size_t open = 0;
    while ((open = xml.find("<" + name, open)) != std::string::npos) {
        const size_t after = open + 1 + name.size();
        if (after < xml.size() && (xml[after] == ' ' || xml[after] == '>'))
            break;
        open = after;
    }
    const size_t tagEnd = open == std::string::npos ? open : xml.find('>', open);
    const size_t close = tagEnd == std::string::npos ? tagEnd : xml.find("</" + name + ">", tagEnd);
    if (close == std::string::npos)
        return std::nullopt;
    ManifestElement element{{}, xml.substr(tagEnd + 1, close - tagEnd - 1)};
    const std::string tag = xml.substr(open, tagEnd - open);
    const size_t xmlns = tag.find("xmlns=\"");
    if (xmlns != std::string::npos) {
        const size_t start = xmlns + 7;
        element.xmlns = tag.substr(start, tag.find('"', start) - start);
    }
    return element;
}

// Counts the program's top-level windows from every process, not only those of one Program.
int programWindows()
{
    int count = 0;
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, hostIdentity::kWindowClassName, hostIdentity::kWindowTitle)))
        ++count;
    return count;
}

}

TEST(hiddenSwitchDecidesFirstVisibility)
{
    struct Case {
        const wchar_t* arguments;
        bool visible;
    };
    // Only the exact token "--hidden" hides the window, wherever it stands; a different case or a
    // longer word leaves it visible.
    const std::vector<Case> cases{
        {L"", true},
        {L"--hidden", false},
        {L"one --hidden two", false},
        {L"--Hidden", true},
        {L"--hidden2", true},
    };
    for (const Case& c : cases) {
        harness::Row row(commandLine::utf8FromUtf16(c.arguments));
        Program program(c.arguments);
        CHECK(program.started());
        HWND window = program.waitForWindow();
        CHECK(window != nullptr);
        // The window is shown, if at all, in the same step as the first frame.
        CHECK_EQ(IsWindowVisible(window) != FALSE, c.visible);
    }
}

TEST(secondStartPresentsFirstWindowAndEndsWithZero)
{
    Program first(L"--hidden");
    HWND window = first.waitForWindow();
    REQUIRE(window != nullptr);
    CHECK(!IsWindowVisible(window));

    // With or without the switch, a second start only brings the first window forward.
    {
        Program second(L"--hidden");
        CHECK_EQ(second.exitStatus(), 0);
    }
    // The hidden first window must become visible after the second copy exits.
    CHECK(support::pumpUntil([&] { return IsWindowVisible(window) != FALSE; }));
    CHECK_EQ(programWindows(), 1);

    // A minimized window must be restored, not just kept, when a third copy starts.
    ShowWindow(window, SW_MINIMIZE);
    CHECK(support::pumpUntil([&] { return IsIconic(window) != FALSE; }));
    {
        Program third(L"");
        CHECK_EQ(third.exitStatus(), 0);
    }
    CHECK(support::pumpUntil([&] { return !IsIconic(window) && IsWindowVisible(window); }));
    CHECK_EQ(programWindows(), 1);
}

TEST(secondStartWithoutFirstWindowEndsWithZero)
{
    // The mutex is held but no window exists yet, as while a first copy is still starting.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, hostIdentity::kInstanceMutexName);
    CHECK(mutex != nullptr);
    {
        Program second(L"");
        CHECK_EQ(second.exitStatus(), 0);
    }
    CHECK_EQ(programWindows(), 0);
    // Closing the only handle releases the mutex before the next test.
    CloseHandle(mutex);
}

TEST(windowCreationFailureEndsWithOne)
{
    // A child started with a null environment inherits the parent's, so only this copy sees the
    // variable; clearing it right after keeps later copies normal.
    SetEnvironmentVariableW(StandInEngineView::kFailVariable, L"fail");
    Program program(L"");
    SetEnvironmentVariableW(StandInEngineView::kFailVariable, nullptr);
    CHECK(program.started());
    CHECK_EQ(program.exitStatus(), 1);
    CHECK_EQ(programWindows(), 0);
}

TEST(endOfMessageLoopEndsWithZero)
{
    Program program(L"");
    CHECK(program.waitForWindow() != nullptr);
    // The thread id comes from CreateProcessW, so WM_QUIT goes to the program's first thread,
    // whose message loop must end on it.
    PostThreadMessageW(program.threadId(), WM_QUIT, 0, 0);
    CHECK_EQ(program.exitStatus(), 0);
}

TEST(executableCarriesIconManifestAndVersion)
{
    const std::wstring path = programPath();
    // Loaded as a data file, the executable's resources can be read without running its code.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    CHECK(module != nullptr);
    if (!module)
        return;

    // The icon group 101 with its seven sizes, each image loadable at its size.
#pragma pack(push, 2)
    struct GroupEntry {
        BYTE width, height, colours, reserved;
        WORD planes, bitCount;
        DWORD bytes;
        WORD id;
    };
    struct GroupHeader {
        WORD reserved, type, count;
    };
#pragma pack(pop)
    HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(IDI_APP_ICON), RT_GROUP_ICON);
    CHECK(group != nullptr);
    if (group) {
        const auto* header = static_cast<const GroupHeader*>(LockResource(LoadResource(module, group)));
        const auto* entries = reinterpret_cast<const GroupEntry*>(header + 1);
        std::vector<int> sizes;
        for (WORD i = 0; i < header->count; ++i) {
            // A width byte of 0 stands for 256, which does not fit in a byte.
            const int size = entries[i].width == 0 ? 256 : entries[i].width;
            sizes.push_back(size);
            harness::Row row("icon " + std::to_string(size));
            CHECK_EQ(entries[i].bitCount, 32);
            HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(entries[i].id), RT_ICON);
            CHECK(image != nullptr);
            if (!image)
                continue;
            auto* bits = static_cast<BYTE*>(LockResource(LoadResource(module, image)));
            // 0x00030000 is the format version CreateIconFromResourceEx requires; the image is
            // asked for at the size its entry declares.
            HICON icon = CreateIconFromResourceEx(bits, SizeofResource(module, image), TRUE, 0x00030000, size, size,
                                                  LR_DEFAULTCOLOR);
            CHECK(icon != nullptr);
            ICONINFO info{};
            if (icon && GetIconInfo(icon, &info)) {
                BITMAP bitmap{};
                // A monochrome icon has no colour bitmap, so the mask gives the width then.
                GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
                CHECK_EQ(bitmap.bmWidth, size);
                // GetIconInfo creates bitmaps that the caller must delete.
                if (info.hbmColor)
                    DeleteObject(info.hbmColor);
                DeleteObject(info.hbmMask);
            }
            if (icon)
                DestroyIcon(icon);
        }
        // The sizes must appear in this order as well as all be present.
        CHECK((sizes == std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    }

    HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    CHECK(manifest != nullptr);
    if (manifest) {
        // The manifest resource is not zero-terminated, so its length comes from SizeofResource.
        const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                               SizeofResource(module, manifest));
        for (const char* needle : {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
            harness::Row row(needle);
            CHECK(text.find(needle) != std::string::npos);
        }
        // Per-monitor DPI awareness on every Windows 10: systems before 1607 read only
        // dpiAware; later ones read dpiAwareness, whose list falls back to version 1 before
        // 1703. An element in the wrong namespace is silently ignored.
        struct Dpi {
            const char* element;
            const char* xmlns;
            const char* text;
        };
        for (const Dpi& dpi : {Dpi{"dpiAware", "http://schemas.microsoft.com/SMI/2005/WindowsSettings", "true/pm"},
                               Dpi{"dpiAwareness", "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                   "PerMonitorV2,PerMonitor"}}) {
            harness::Row row(dpi.element);
            const std::optional<ManifestElement> found = manifestElement(text, dpi.element);
            CHECK(found.has_value());
            if (!found)
                continue;
            CHECK_EQ(found->xmlns, std::string(dpi.xmlns));
            CHECK_EQ(found->text, std::string(dpi.text));
        }
    }
    FreeLibrary(module);

    // Version information is read from the file itself, as the module was freed above.
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    CHECK(size > 0);
    std::vector<BYTE> block(size);
    CHECK(size > 0 && GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    CHECK(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed);
    if (fixed) {
        // MAKELONG takes the low word first, so each expected value is written as (low, high).
        CHECK_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(0, 1)));
        CHECK_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(2006, 0)));
        CHECK_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(MAKELONG(0, 1)));
        CHECK_EQ(fixed->dwProductVersionLS, static_cast<DWORD>(MAKELONG(2006, 0)));
    }
    struct Entry {
        const wchar_t* name;
        const char* expected;
    };
    for (const Entry& e : {Entry{L"FileVersion", "1.0.0+2006"}, Entry{L"ProductVersion", "1.0.0+2006"},
                           Entry{L"FileDescription", "Vornell"}, Entry{L"ProductName", "Vornell"},
                           Entry{L"InternalName", "vornell"}, Entry{L"OriginalFilename", "vornell.exe"}}) {
        harness::Row row(commandLine::utf8FromUtf16(e.name));
        wchar_t* value = nullptr;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + e.name;
        CHECK(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
        CHECK(value && commandLine::utf8FromUtf16(value) == e.expected);
    }
}
