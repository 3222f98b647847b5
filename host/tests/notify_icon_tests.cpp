// The notification-area icon with its Shell_NotifyIconW calls recorded: what the balloons ask
// for cannot be seen under Wine, whose notification area plays no sound anyway.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

// Every Shell_NotifyIconW call the icon makes goes to recordShellNotifyIcon through kRecorded,
// which logs it and can be told to refuse some messages.
#define TEST_GROUP "notifyIcon"
#include "platform/win32_notify_icon.h"
#include "test_harness.h"

namespace {

// One recorded call: the message and a copy of the data the icon passed, so checks made later
// still see the fields as they were sent.
struct Recorded {
    DWORD message;
    NOTIFYICONDATAW data;
};

// Shared by every test in the file, so each test calls resetRecorder before it starts.
std::vector<Recorded> recorded;
bool refuseAdd = false;
bool refuseVersion = false;

// Logs the call before choosing a result, so refused calls appear in the log too. While refuseAdd
// is set, both NIM_ADD and NIM_MODIFY fail, as when there is no notification area to reach.
// refuseVersion fails only NIM_SETVERSION.
BOOL WINAPI recordShellNotifyIcon(DWORD message, PNOTIFYICONDATAW data)
{
    recorded.push_back({message, *data});
    if (message == NIM_ADD && refuseAdd)
        return FALSE;
    if (message == NIM_MODIFY && refuseAdd)
        return FALSE;
    if (message == NIM_SETVERSION && refuseVersion)
        return FALSE;
    return TRUE;
}

// How many times each event callback ran in one test.
struct Counts {
    int select = 0;
    int contextMenu = 0;
    int balloonClick = 0;
};

// A recorder for one test; the icon it returns reports into `counts`.
NotifyIcon::Events eventsInto(Counts& counts)
{
    // The lambdas capture counts by reference, so counts must outlive the icon; each test declares
    // its Counts before its NotifyIcon, so the icon is destroyed first.
    return {
        .select = [&counts] { ++counts.select; },
        .contextMenu = [&counts] { ++counts.contextMenu; },
        .balloonClick = [&counts] { ++counts.balloonClick; },
    };
}

void resetRecorder()
{
    recorded.clear();
    refuseAdd = false;
    refuseVersion = false;
}

// Makes the icon under test call the recorder instead of the shell.
const NotifyIcon::Calls kRecorded{.shellNotifyIcon = &recordShellNotifyIcon};

HICON appIcon()
{
    // LoadIconW with a null instance gives the shared stock icon, so repeated calls return one
    // handle; the tests compare recorded handles with a fresh call.
    return LoadIconW(nullptr, IDI_APPLICATION);
}

}

TEST(balloonsAreSilentAndCarryTheProgramIcon)
{
    struct Case {
        const char* label;
        NotifyIcon::BalloonKind kind;
        bool withIcon;
        DWORD expectedFlags;
    };
    // With a balloon icon the expected flags are NIIF_USER with NIIF_LARGE_ICON; without one, the
    // stock icon that matches the kind. NIIF_NOSOUND is expected in all four rows.
    const std::vector<Case> cases{
        {"information, the program's icon", NotifyIcon::BalloonKind::information, true,
         NIIF_NOSOUND | NIIF_USER | NIIF_LARGE_ICON},
        {"warning, the program's icon", NotifyIcon::BalloonKind::warning, true, NIIF_NOSOUND | NIIF_USER | NIIF_LARGE_ICON},
        {"information, no icon", NotifyIcon::BalloonKind::information, false, NIIF_NOSOUND | NIIF_INFO},
        {"warning, no icon", NotifyIcon::BalloonKind::warning, false, NIIF_NOSOUND | NIIF_WARNING},
    };
    for (const Case& c : cases) {
        harness::Row row(c.label);
        resetRecorder();
        Counts counts;
        NotifyIcon icon(eventsInto(counts), kRecorded);
        REQUIRE(icon.window());
        REQUIRE(icon.setIcon(appIcon()));
        // Drops the setup calls, so recorded[0] is the balloon's own call.
        recorded.clear();
        const HICON balloonIcon = c.withIcon ? appIcon() : nullptr;
        CHECK(icon.showBalloon(L"Front door", L"Someone rang", c.kind, balloonIcon));
        // The balloon is one NIM_MODIFY of the icon already added, not a new NIM_ADD.
        REQUIRE(recorded.size() == 1);
        const NOTIFYICONDATAW& shown = recorded[0].data;
        CHECK_EQ(recorded[0].message, DWORD(NIM_MODIFY));
        CHECK((shown.uFlags & NIF_INFO) != 0);
        CHECK_EQ(shown.dwInfoFlags, c.expectedFlags);
        CHECK(shown.hBalloonIcon == balloonIcon);
        CHECK(std::wstring(shown.szInfoTitle) == L"Front door");
        CHECK(std::wstring(shown.szInfo) == L"Someone rang");

        // Taking it down is silent too, and empty text is what removes it.
        CHECK(icon.hideBalloon());
        REQUIRE(recorded.size() == 2);
        CHECK((recorded[1].data.dwInfoFlags & NIIF_NOSOUND) != 0);
        CHECK(recorded[1].data.szInfo[0] == L'\0');
    }
}

TEST(clicksReachTheEventsWhicheverVersionTheAreaSpeaks)
{
    // The message the icon window is expected to take as its notification callback; the table's
    // lParam values are sent with it.
    const UINT callback = WM_APP + 0x31;
    struct Case {
        const char* label;
        bool version4;
        std::vector<LPARAM> messages;
        int select;
        int contextMenu;
        int balloonClick;
    };
    // Version 4 row: NIN_SELECT and NIN_KEYSELECT give 2 selects, WM_CONTEXTMENU gives 1 menu, and
    // WM_RBUTTONUP must add none. Older row: the plain mouse messages must yield one select and
    // one menu, and NIN_BALLOONHIDE nothing.
    const std::vector<Case> cases{
        // Version 4: the event in the low word, the icon's id in the high one; raw mouse
        // messages come too and must not count twice.
        {"version 4", true,
         {MAKELPARAM(WM_LBUTTONDOWN, 1), MAKELPARAM(WM_LBUTTONUP, 1), MAKELPARAM(NIN_SELECT, 1),
          MAKELPARAM(NIN_KEYSELECT, 1), MAKELPARAM(WM_RBUTTONUP, 1), MAKELPARAM(WM_CONTEXTMENU, 1),
          MAKELPARAM(NIN_BALLOONSHOW, 1), MAKELPARAM(NIN_BALLOONUSERCLICK, 1), MAKELPARAM(NIN_BALLOONTIMEOUT, 1)},
         2, 1, 1},
        {"older areas", false,
         {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MOUSEMOVE, NIN_BALLOONUSERCLICK,
          NIN_BALLOONHIDE},
         1, 1, 1},
    };
    for (const Case& c : cases) {
        harness::Row row(c.label);
        resetRecorder();
        // A refused NIM_SETVERSION stands for an area without version 4, so the icon must decode
        // the older lParam form.
        refuseVersion = !c.version4;
        Counts counts;
        NotifyIcon icon(eventsInto(counts), kRecorded);
        REQUIRE(icon.setIcon(appIcon()));
        // SendMessageW returns only after the window procedure has run, so the counts are final
        // when the loop ends.
        for (LPARAM message : c.messages)
            SendMessageW(icon.window(), callback, 0, message);
        CHECK_EQ(counts.select, c.select);
        CHECK_EQ(counts.contextMenu, c.contextMenu);
        CHECK_EQ(counts.balloonClick, c.balloonClick);
    }
}

TEST(iconComesBackWhenTheTaskbarAppears)
{
    resetRecorder();
    Counts counts;
    NotifyIcon icon(eventsInto(counts), kRecorded);
    // Started at login before the taskbar: nothing to add the icon to yet.
    refuseAdd = true;
    CHECK(!icon.setIcon(appIcon()));
    // Succeeds even though the icon is not in the area, since the tip is only kept until the icon
    // can be added.
    CHECK(icon.setToolTip(L"Vornell: live"));
    CHECK(!icon.shown());
    CHECK(!icon.showBalloon(L"t", L"x", NotifyIcon::BalloonKind::information, nullptr));

    refuseAdd = false;
    recorded.clear();
    // The shell broadcasts this registered message when a taskbar starts. RegisterWindowMessageW
    // returns the same id for the same string in any process, so sending it directly acts like
    // that broadcast.
    SendMessageW(icon.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    CHECK(icon.shown());
    REQUIRE(!recorded.empty());
    CHECK_EQ(recorded[0].message, DWORD(NIM_ADD));
    CHECK(recorded[0].data.hIcon == appIcon());
    CHECK(std::wstring(recorded[0].data.szTip) == L"Vornell: live");

    // A restarted taskbar forgets the icon; it is added again.
    recorded.clear();
    SendMessageW(icon.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    REQUIRE(!recorded.empty());
    CHECK_EQ(recorded[0].message, DWORD(NIM_ADD));

    // Taken away, it stays away.
    icon.remove();
    recorded.clear();
    SendMessageW(icon.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    CHECK(recorded.empty());
    CHECK(!icon.shown());
}

TEST(textsAreCutToWhatTheAreaHolds)
{
    const std::wstring pair = L"\U0001F514"; // two UTF-16 units
    struct Case {
        const char* label;
        std::wstring text;
        size_t most;
        std::wstring expected;
    };
    // Cases with a limit of 5: "abcdef" keeps 4 units plus the mark. "abc" + pair + "xyz" would
    // keep the pair's first half at unit 4, so it falls back to "abc" plus the mark. "ab" + pair
    // fills 4 units and the mark the 5th. A limit of 0 gives an empty string.
    const std::vector<Case> cases{
        {"short", L"abc", 5, L"abc"},
        {"exactly full", L"abcde", 5, L"abcde"},
        {"one over", L"abcdef", 5, L"abcd\u2026"},
        {"cut would split a pair", L"abc" + pair + L"xyz", 5, L"abc\u2026"},
        {"pair just fits before the mark", L"ab" + pair + L"xyz", 5, L"ab" + pair + L"\u2026"},
        {"no room at all", L"abc", 0, L""},
    };
    for (const Case& c : cases) {
        harness::Row row(c.label);
        CHECK(NotifyIcon::fit(c.text, c.most) == c.expected);
    }

    // What reaches the area is cut, and always ends with its zero.
    resetRecorder();
    Counts counts;
    NotifyIcon icon(eventsInto(counts), kRecorded);
    REQUIRE(icon.setIcon(appIcon()));
    // A 500-unit title and 1000-unit text are longer than either field.
    CHECK(icon.showBalloon(std::wstring(500, L't'), std::wstring(1000, L'x'), NotifyIcon::BalloonKind::information,
                           nullptr));
    // Reading the fields as std::wstring stops at the first zero, so the lengths show where each
    // zero was written.
    const NOTIFYICONDATAW& shown = recorded.back().data;
    CHECK_EQ(std::wstring(shown.szInfoTitle).size(), NotifyIcon::kTitleChars);
    CHECK_EQ(std::wstring(shown.szInfo).size(), NotifyIcon::kTextChars);
    CHECK(std::wstring(shown.szInfo).back() == L'\u2026');
}
