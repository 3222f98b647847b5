// The host window in this process, with the stand-in view: window channel, present, fit,
// close, theme, messages. Expected rectangles come from the same Win32 calls, never from
// fixed pixels (Wine's frames are not Windows').
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define TEST_GROUP "hostWindow"
#include "test_harness.h"
#include "win32/host_identity.h"
#include "win32/title_bar_theme.h"
#include "win32_test_support.h"

using support::WindowFixture;

namespace {

// True only for a successful reply holding a bool set to true; errors and non-bool values fail
// both isTrue and isFalse, so neither is the negation of the other.
bool isTrue(const MethodReply& reply)
{
    const bool* value = std::get_if<bool>(&reply.value);
    return reply.kind == MethodReply::Kind::success && value && *value;
}

bool isFalse(const MethodReply& reply)
{
    const bool* value = std::get_if<bool>(&reply.value);
    return reply.kind == MethodReply::Kind::success && value && !*value;
}

// Builds the argument map for fit; the values go in as given, so tests can also send text, reals
// or 64-bit numbers.
EncodableMap size(EncodableValue w, EncodableValue h)
{
    return EncodableMap{{"w", std::move(w)}, {"h", std::move(h)}};
}

// The rectangle a fit to w x h must give: the client size scaled by the monitor's DPI, grown
// by the frame at that DPI, clamped to the work area and centred in it.
RECT expectedFit(HWND window, int w, int h)
{
    const UINT dpi = support::monitorDpi(window);
    // Logical units are scaled by dpi/96 and truncated: at 144 DPI a 420 x 300 client becomes 630
    // x 450 pixels before the frame is added.
    RECT frame{0, 0, static_cast<LONG>(w * (dpi / 96.0)), static_cast<LONG>(h * (dpi / 96.0))};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    const RECT work = support::workArea(window);
    // Each dimension is clamped on its own, so a request taller than the work area can still keep
    // a narrower width.
    const LONG width = std::min(frame.right - frame.left, work.right - work.left);
    const LONG height = std::min(frame.bottom - frame.top, work.bottom - work.top);
    // Centring uses integer halves of the space left over: in a work area 1920 wide starting at 0,
    // a window 646 wide gets left = (1920 - 646) / 2 = 637.
    const LONG left = work.left + (work.right - work.left - width) / 2;
    const LONG top = work.top + (work.bottom - work.top - height) / 2;
    return {left, top, left + width, top + height};
}

// The user's app theme value, removed again at the end of the test.
class AppThemeSetting {
public:
    // Creates or opens the personalisation key under the current user; results go unchecked, so
    // the other members rely on _key as it was set here.
    AppThemeSetting()
    {
        RegCreateKeyExW(HKEY_CURRENT_USER, titleBarTheme::kPersonalizeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &_key, nullptr);
    }
    ~AppThemeSetting()
    {
        // Only the value is removed; the key and any other values under it stay.
        RegDeleteValueW(_key, titleBarTheme::kLightThemeValue);
        RegCloseKey(_key);
    }
    void setLight(DWORD value)
    {
        // Writes a DWORD; the title-bar tests read 0 as the dark app theme and 1 as light.
        RegSetValueExW(_key, titleBarTheme::kLightThemeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
    }

private:
    HKEY _key = nullptr;
};

// Watches a window for frame changes (SetWindowPos with SWP_FRAMECHANGED) by subclassing it.
class FrameChangeWatch {
public:
    explicit FrameChangeWatch(HWND window, const support::CallRecorder& recorder) : _window(window)
    {
        // The static window procedure has no other way to reach its state, so one watch at a time
        // is reachable through this pointer.
        active = this;
        _recorder = &recorder;
        // SetWindowLongPtrW returns the procedure it replaced; proc forwards every message to it
        // and the destructor puts it back.
        _original = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FrameChangeWatch::proc)));
    }
    ~FrameChangeWatch()
    {
        // The original procedure goes back before active is cleared, since proc reads active on
        // every message.
        SetWindowLongPtrW(_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(_original));
        active = nullptr;
    }

    // How many title-bar attributes had been set at each frame change.
    std::vector<size_t> attributesAtFrameChange;

private:
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        // Records how many attributes the recorder had seen when the frame change began; the test
        // uses that count to tell whether the theme was set before the redraw.
        if (message == WM_WINDOWPOSCHANGING && (reinterpret_cast<const WINDOWPOS*>(lparam)->flags & SWP_FRAMECHANGED))
            active->attributesAtFrameChange.push_back(active->_recorder->attributes.size());
        return CallWindowProcW(active->_original, window, message, wparam, lparam);
    }

    static inline FrameChangeWatch* active = nullptr;
    HWND _window;
    const support::CallRecorder* _recorder = nullptr;
    WNDPROC _original = nullptr;
};

}

TEST(windowShowsWithFirstFrameAndHoldsTheView)
{
    WindowFixture fixture;
    REQUIRE(fixture.created());
    // Not before the engine has drawn: no empty window flashes up.
    CHECK(!IsWindowVisible(fixture.handle()));
    REQUIRE(fixture.waitForFrames(1));
    CHECK(IsWindowVisible(fixture.handle()));

    // The engine's native window is a child of the host and covers its whole client area.
    HWND child = fixture.view().nativeWindow();
    CHECK_EQ(GetParent(child), fixture.handle());
    CHECK(GetWindowLongPtrW(child, GWL_STYLE) & WS_CHILD);
    CHECK_EQ(support::clientRect(child), support::clientRect(fixture.handle()));
    CHECK(GetClassLongPtrW(fixture.handle(), GCLP_HICON) != 0);

    // 10,10 and 1280 x 720 logical units at the monitor's DPI. Wine, like Windows, may
    // shrink a window larger than the screen, so only the origin is exact.
    const UINT dpi = support::monitorDpi(fixture.handle());
    // At 144 DPI both origin checks expect 15.
    const RECT r = support::windowRect(fixture.handle());
    CHECK_EQ(r.left, static_cast<LONG>(10 * (dpi / 96.0)));
    CHECK_EQ(r.top, static_cast<LONG>(10 * (dpi / 96.0)));

    // The view is created with exactly these two plug-ins, in this order.
    const std::vector<std::string> plugins{"AudioPlayerPlugin", "TrayIconPlugin"};
    CHECK(fixture.view().plugins() == plugins);
}

TEST(presentShowsRestoresAndAnswersFormerVisibility)
{
    WindowFixture fixture(/*startHidden=*/true);
    REQUIRE(fixture.waitForFrames(1));
    // Pumps messages for a while, so a show that came late would have happened by now.
    support::pumpFor(50);
    CHECK(!IsWindowVisible(fixture.handle()));

    // present answers whether the window was already visible: false while hidden, true once shown,
    // and also true when minimised, which it then restores.
    CHECK(isFalse(fixture.call("present")));
    CHECK(IsWindowVisible(fixture.handle()));
    CHECK(isTrue(fixture.call("present")));

    ShowWindow(fixture.handle(), SW_MINIMIZE);
    CHECK(IsIconic(fixture.handle()));
    CHECK(isTrue(fixture.call("present")));
    CHECK(!IsIconic(fixture.handle()));
    CHECK(IsWindowVisible(fixture.handle()));
}

TEST(presentMessageShowsHiddenWindow)
{
    WindowFixture fixture(/*startHidden=*/true);
    REQUIRE(fixture.waitForFrames(1));
    // The registered present message, posted the way a second copy posts it, shows the window once
    // the loop dispatches it.
    PostMessageW(fixture.handle(), hostIdentity::presentWindowMessage(), 0, 0);
    CHECK(support::pumpUntil([&] { return IsWindowVisible(fixture.handle()) != FALSE; }));
}

// An elevated first copy drops a second copy's messages unless it lets them through. Wine has
// no integrity levels, so what is checked is that the window asks for exactly that message.
TEST(presentMessageIsLetThroughToAnElevatedWindow)
{
    support::CallRecorder recorder;
    WindowFixture fixture(/*startHidden=*/true, recorder.calls());
    REQUIRE(fixture.waitForFrames(1));
    // Exactly one filter change is made, for this window, allowing only the present message and
    // passing no info structure.
    REQUIRE(recorder.messageFilters.size() == 1);
    const support::CallRecorder::MessageFilter& filter = recorder.messageFilters.front();
    CHECK_EQ(filter.window, fixture.handle());
    CHECK_EQ(filter.message, hostIdentity::presentWindowMessage());
    CHECK_EQ(filter.action, static_cast<DWORD>(MSGFLT_ALLOW));
    CHECK(!filter.withInfo);
}

TEST(refusedForegroundFlashesCaptionAndTaskbar)
{
    support::CallRecorder recorder;
    WindowFixture fixture(/*startHidden=*/true, recorder.calls());
    REQUIRE(fixture.waitForFrames(1));

    // When the recorder grants the foreground request, nothing flashes; when it refuses, the
    // caption and taskbar button flash with count and timeout zero, until the window comes to the
    // foreground.
    fixture.call("present");
    CHECK_EQ(recorder.foregroundRequests, 1);
    CHECK(recorder.flashes.empty());

    recorder.refuseForeground = true;
    fixture.call("present");
    CHECK_EQ(recorder.foregroundRequests, 2);
    CHECK_EQ(recorder.flashes.size(), 1u);
    if (recorder.flashes.size() == 1) {
        const FLASHWINFO& flash = recorder.flashes.front();
        CHECK_EQ(flash.cbSize, static_cast<UINT>(sizeof(FLASHWINFO)));
        CHECK_EQ(flash.hwnd, fixture.handle());
        CHECK_EQ(flash.dwFlags, static_cast<DWORD>(FLASHW_CAPTION | FLASHW_TRAY | FLASHW_TIMERNOFG));
        CHECK_EQ(flash.uCount, 0u);
        CHECK_EQ(flash.dwTimeout, 0u);
    }
}

TEST(fitWithUnusableArgumentsAnswersFalseAndKeepsPlace)
{
    struct Case {
        const char* label;
        EncodableValue arguments;
    };
    // Sizes must be a map with both keys holding positive 32-bit integers; text, reals, 64-bit
    // values and lists are all refused.
    const std::vector<Case> cases{
        {"no arguments", EncodableValue()},
        {"w 0", size(std::int32_t{0}, std::int32_t{300})},
        {"h negative", size(std::int32_t{400}, std::int32_t{-5})},
        {"h missing", EncodableMap{{"w", std::int32_t{400}}}},
        {"w missing", EncodableMap{{"h", std::int32_t{300}}}},
        {"sizes as text", size("400", "300")},
        {"sizes as reals", size(400.0, 300.0)},
        {"sizes beyond 32 bits", size(std::int64_t{5'000'000'000}, std::int64_t{300})},
        {"a list, not a map", EncodableList{std::int32_t{400}, std::int32_t{300}}},
    };
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    const RECT before = support::windowRect(fixture.handle());
    for (const Case& c : cases) {
        harness::Row row(c.label);
        const MethodReply reply = fixture.call("fit", c.arguments);
        CHECK(isFalse(reply));
        // A refused fit neither moves the window nor marks it as fitted.
        CHECK_EQ(support::windowRect(fixture.handle()), before);
        CHECK(!fixture.window().isFitted());
    }
}

TEST(fitSizesClientAreaAndCentresInWorkArea)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    const UINT dpi = support::monitorDpi(fixture.handle());

    // fit takes logical units, and the client area ends up at exactly the DPI-scaled size, with
    // the frame added outside it.
    CHECK(isTrue(fixture.call("fit", size(std::int32_t{420}, std::int32_t{300}))));
    CHECK_EQ(support::windowRect(fixture.handle()), expectedFit(fixture.handle(), 420, 300));
    const RECT client = support::clientRect(fixture.handle());
    CHECK_EQ(client.right, static_cast<LONG>(420 * (dpi / 96.0)));
    CHECK_EQ(client.bottom, static_cast<LONG>(300 * (dpi / 96.0)));
    // The view follows the client area.
    CHECK_EQ(support::clientRect(fixture.view().nativeWindow()), client);
}

TEST(fitLargerThanWorkAreaFillsItExactly)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    // A request far beyond any screen is clamped on both sides, so the window covers the work area
    // exactly.
    CHECK(isTrue(fixture.call("fit", size(std::int32_t{100000}, std::int32_t{100000}))));
    CHECK_EQ(support::windowRect(fixture.handle()), support::workArea(fixture.handle()));
}

TEST(hideAfterTwoFitsRestoresPlaceFromBeforeFirst)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    // hide restores the place from before the first fit; a second fit must not overwrite it with
    // the first fit's rectangle.
    const RECT before = support::windowRect(fixture.handle());

    CHECK(isTrue(fixture.call("fit", size(std::int32_t{420}, std::int32_t{300}))));
    CHECK(isTrue(fixture.call("fit", size(std::int32_t{360}, std::int32_t{240}))));
    CHECK_EQ(support::windowRect(fixture.handle()), expectedFit(fixture.handle(), 360, 240));

    CHECK(isTrue(fixture.call("hide")));
    CHECK(!IsWindowVisible(fixture.handle()));
    // After hide, present answers false because the window was hidden, then shows it at the
    // pre-fit rectangle.
    CHECK(isFalse(fixture.call("present")));
    CHECK(IsWindowVisible(fixture.handle()));
    CHECK_EQ(support::windowRect(fixture.handle()), before);
}

// The user may minimise or maximise the fitted window before the alarm is done with it; hiding
// it must still give back the place and state from before the fit.
TEST(hideRestoresPlacementWhateverTheUserDidToTheFittedWindow)
{
    struct Case {
        const char* label;
        int userCommand;
    };
    const std::vector<Case> cases{
        {"left as fitted", SW_SHOWNA},
        {"minimised", SW_MINIMIZE},
        {"maximised", SW_MAXIMIZE},
    };
    for (const Case& c : cases) {
        harness::Row row(c.label);
        WindowFixture fixture;
        REQUIRE(fixture.waitForFrames(1));
        const RECT before = support::windowRect(fixture.handle());
        // The restored rectangle is compared as well, because a minimised or maximised window's
        // visible rectangle differs from its normal one.
        const WINDOWPLACEMENT placedBefore = support::placement(fixture.handle());

        CHECK(isTrue(fixture.call("fit", size(std::int32_t{420}, std::int32_t{300}))));
        // SW_SHOWNA shows without activating and changes nothing else, so the first row is the
        // plain fitted window.
        ShowWindow(fixture.handle(), c.userCommand);
        CHECK(isTrue(fixture.call("hide")));
        CHECK(!IsWindowVisible(fixture.handle()));
        CHECK_EQ(support::placement(fixture.handle()).rcNormalPosition, placedBefore.rcNormalPosition);

        CHECK(isFalse(fixture.call("present")));
        CHECK(IsWindowVisible(fixture.handle()));
        // present brings the window back neither minimised nor maximised, whatever the user did in
        // between.
        CHECK(!IsIconic(fixture.handle()));
        CHECK(!IsZoomed(fixture.handle()));
        CHECK_EQ(support::windowRect(fixture.handle()), before);
    }
}

TEST(unfitRestoresAndUnfitWithoutFitChangesNothing)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    const RECT before = support::windowRect(fixture.handle());

    // unfit with no fit in effect still answers true and leaves the window where it is, visible.
    CHECK(isTrue(fixture.call("unfit")));
    CHECK_EQ(support::windowRect(fixture.handle()), before);
    CHECK(IsWindowVisible(fixture.handle()));

    // After a fit, unfit puts the window back at its pre-fit rectangle but, unlike hide, keeps it
    // visible.
    CHECK(isTrue(fixture.call("fit", size(std::int32_t{420}, std::int32_t{300}))));
    CHECK(isTrue(fixture.call("unfit")));
    CHECK_EQ(support::windowRect(fixture.handle()), before);
    CHECK(IsWindowVisible(fixture.handle()));
}

TEST(closeWhileFittedHidesAndRestores)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    const RECT before = support::windowRect(fixture.handle());
    CHECK(isTrue(fixture.call("fit", size(std::int32_t{420}, std::int32_t{300}))));

    // Closing a fitted window does not destroy it: it is hidden, the fit is dropped and the
    // pre-fit place is restored.
    SendMessageW(fixture.handle(), WM_CLOSE, 0, 0);
    CHECK(IsWindow(fixture.handle()));
    CHECK(!IsWindowVisible(fixture.handle()));
    CHECK(!fixture.window().isFitted());
    CHECK_EQ(support::windowRect(fixture.handle()), before);
}

TEST(unknownMethodGetsNotImplemented)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    // Method names match exactly: a differently cased known name, an unhandled name and the empty
    // name all get notImplemented.
    for (const char* method : {"maximize", "Present", ""}) {
        harness::Row row(method);
        CHECK(fixture.call(method).kind == MethodReply::Kind::notImplemented);
    }
}

TEST(viewGetsFirstRefusalOfWindowMessages)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    // The view sees the message first: when it takes WM_CLOSE and answers 7, that answer is
    // returned and the window's own close handling, which hides it, never runs.
    fixture.view().takeMessage(WM_CLOSE, 7);
    CHECK_EQ(SendMessageW(fixture.handle(), WM_CLOSE, 0, 0), 7);
    CHECK(IsWindowVisible(fixture.handle()));
}

TEST(fontAndDpiChangesReachViewAndPlacement)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    SendMessageW(fixture.handle(), WM_FONTCHANGE, 0, 0);
    // One WM_FONTCHANGE reaches the view as exactly one font reload.
    CHECK_EQ(fixture.view().fontReloads(), 1);

    // Wine never changes DPI by itself; the message is what Windows sends on a monitor move.
    const RECT work = support::workArea(fixture.handle());
    const RECT suggested{work.left + 20, work.top + 30, work.left + 620, work.top + 430};
    // The window takes the suggested rectangle from the DPI change as given, and the view is
    // resized to the new client area.
    SendMessageW(fixture.handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    CHECK_EQ(support::windowRect(fixture.handle()), suggested);
    CHECK_EQ(support::clientRect(fixture.view().nativeWindow()), support::clientRect(fixture.handle()));
}

TEST(titleBarFollowsAppsUseLightTheme)
{
    HKEY key = nullptr;
    CHECK_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, titleBarTheme::kPersonalizeKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr),
             ERROR_SUCCESS);
    auto setLight = [&](DWORD value) {
        RegSetValueExW(key, titleBarTheme::kLightThemeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
    };

    support::CallRecorder recorder;
    // The dark setting is in place before the window is made, so creation itself sets the
    // title-bar attribute once.
    setLight(0);
    WindowFixture fixture(false, recorder.calls());
    REQUIRE(fixture.created());
    CHECK_EQ(recorder.attributes.size(), 1u);

    setLight(1);
    // Each colourisation change rereads the setting and sets the attribute again, making three
    // calls with the one from creation.
    SendMessageW(fixture.handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    setLight(0);
    SendMessageW(fixture.handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    CHECK_EQ(recorder.attributes.size(), 3u);
    // The value is TRUE when the setting reads 0: creation with 0, then 1, then 0 gives TRUE,
    // FALSE, TRUE.
    const BOOL expected[] = {TRUE, FALSE, TRUE};
    for (size_t i = 0; i < recorder.attributes.size() && i < 3; ++i) {
        harness::Row row("call " + std::to_string(i));
        CHECK_EQ(recorder.attributes[i].window, fixture.handle());
        CHECK_EQ(recorder.attributes[i].attribute, 20u);
        CHECK_EQ(recorder.attributes[i].size, static_cast<DWORD>(sizeof(BOOL)));
        CHECK_EQ(recorder.attributes[i].value, expected[i]);
    }

    // Unreadable (gone, or not a number): the title bar is left as it is.
    RegDeleteValueW(key, titleBarTheme::kLightThemeValue);
    SendMessageW(fixture.handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    // A string "0" is not read as a number: like a missing value it causes no attribute call, so
    // the count stays at three.
    RegSetValueExW(key, titleBarTheme::kLightThemeValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"0"),
                   2 * sizeof(wchar_t));
    SendMessageW(fixture.handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    CHECK_EQ(recorder.attributes.size(), 3u);

    RegDeleteValueW(key, titleBarTheme::kLightThemeValue);
    RegCloseKey(key);
}

// Switching between light and dark app mode sends this, not the colourisation change: the
// title bar must follow at once, and only a frame change makes the system redraw it.
TEST(appModeSwitchSetsTitleBarThemeAndRedrawsFrame)
{
    struct Case {
        const char* label;
        const wchar_t* setting;
        DWORD light;
        bool follows;
    };
    // Only a setting change naming ImmersiveColorSet makes the window reread the theme; another
    // name or a null lParam leaves title bar and frame alone.
    const std::vector<Case> cases{
        {"to light", L"ImmersiveColorSet", 1, true},
        {"to dark", L"ImmersiveColorSet", 0, true},
        {"another setting", L"Environment", 1, false},
        {"no setting named", nullptr, 0, false},
    };
    AppThemeSetting theme;
    theme.setLight(0);
    support::CallRecorder recorder;
    WindowFixture fixture(false, recorder.calls());
    REQUIRE(fixture.waitForFrames(1));
    // The watch starts after the first frame, so only frame changes caused by the setting messages
    // are counted.
    FrameChangeWatch watch(fixture.handle(), recorder);
    for (const Case& c : cases) {
        harness::Row row(c.label);
        // Both records are cleared per row, so each row sees only what its own message caused.
        recorder.attributes.clear();
        watch.attributesAtFrameChange.clear();
        theme.setLight(c.light);
        SendMessageW(fixture.handle(), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(c.setting));
        if (!c.follows) {
            CHECK(recorder.attributes.empty());
            CHECK(watch.attributesAtFrameChange.empty());
            continue;
        }
        REQUIRE(recorder.attributes.size() == 1);
        CHECK_EQ(recorder.attributes[0].window, fixture.handle());
        CHECK_EQ(recorder.attributes[0].attribute, titleBarTheme::kDarkModeAttribute);
        CHECK_EQ(recorder.attributes[0].value, c.light == 0 ? TRUE : FALSE);
        // The redraw comes after the new theme is set.
        CHECK((watch.attributesAtFrameChange == std::vector<size_t>{1}));
    }
}

TEST(windowClassLivesAsLongAsAnyWindowObject)
{
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    auto registered = [&] {
        return GetClassInfoExW(GetModuleHandleW(nullptr), hostIdentity::kWindowClassName, &info) != FALSE;
    };
    // The class is registered while any window object lives: destroying the first of two leaves it
    // registered for the second, and only the last one's end unregisters it.
    CHECK(!registered());
    {
        auto first = std::make_unique<WindowFixture>();
        auto second = std::make_unique<WindowFixture>();
        REQUIRE(first->created() && second->created());
        CHECK_EQ(Win32Window::liveCount(), 2);
        first.reset();
        CHECK(registered());
        CHECK(IsWindow(second->handle()));
        second.reset();
    }
    CHECK_EQ(Win32Window::liveCount(), 0);
    CHECK(!registered());
    CHECK(!Win32Window::isClassRegistered());
}

TEST(missingViewFailsCreationAndLeavesNoWindow)
{
    // A factory that returns no view makes create fail; destroy is still allowed afterwards and
    // leaves no handle and no window of the host's class.
    HostWindow window(EngineProject{}, false, [](HWND, int, int, const EngineProject&) {
        return std::unique_ptr<EngineView>();
    });
    CHECK(!window.create(L"Vornell (in-process test)", {10, 10}, {1280, 720}));
    window.destroy();
    CHECK(window.handle() == nullptr);
    CHECK(FindWindowW(hostIdentity::kWindowClassName, nullptr) == nullptr);
}

// An engine that makes its own window needs the host window as that window's parent before
// anything is shown, or its view would start life as a top-level.
TEST(viewIsMadeInsideTheHiddenHostWindow)
{
    HWND parent = nullptr;
    bool parentVisible = true;
    HostWindow window(EngineProject{}, false, [&](HWND host, int width, int height, const EngineProject& project) {
        parent = host;
        // The factory is handed the host window itself, still hidden, as the parent; GA_PARENT
        // then confirms the view's native window stayed under it.
        parentVisible = IsWindowVisible(host);
        return StandInEngineView::create(host, width, height, project);
    });
    CHECK(window.create(L"Vornell (in-process test)", {10, 10}, {1280, 720}));
    CHECK(parent != nullptr && parent == window.handle());
    CHECK(!parentVisible);
    CHECK(GetAncestor(window.view()->nativeWindow(), GA_PARENT) == window.handle());
    window.destroy();
}

TEST(destroyedWindowLeavesChannelAndOperationsHarmless)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    HWND handle = fixture.handle();
    // The window is destroyed behind the HostWindow's back; afterwards the view is gone, present
    // answers false, and fitTo and hide leave it unfitted.
    DestroyWindow(handle);
    CHECK(!IsWindow(handle));
    CHECK(fixture.window().view() == nullptr);
    CHECK(!fixture.window().present());
    fixture.window().fitTo(400, 300);
    fixture.window().hide();
    CHECK(!fixture.window().isFitted());
}

// The script runs this group a second time at 144 DPI; this proves that pass really did.
TEST(monitorDpiIsTheOneAskedFor)
{
    wchar_t asked[16] = {};
    const UINT dpi = support::monitorDpi(GetDesktopWindow());
    std::printf("    monitor DPI %u\n", dpi);
    // Without the variable only the DPI is printed; with it, its number must equal the desktop
    // monitor's DPI.
    if (GetEnvironmentVariableW(L"VORNELL_TEST_DPI", asked, 16) > 0)
        CHECK_EQ(dpi, static_cast<UINT>(_wtoi(asked)));
}

TEST(refusedWindowCreationAnswersFalse)
{
    // The system's own refusal: WM_CREATE answering -1 makes CreateWindowEx fail.
    class RefusingWindow : public Win32Window {
    protected:
        LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override
        {
            // Every other message still reaches the base handler, so only creation is refused.
            if (message == WM_CREATE)
                return -1;
            return Win32Window::messageHandler(window, message, wparam, lparam);
        }
    };
    {
        RefusingWindow window;
        CHECK(!window.create(L"Vornell (in-process test)", {10, 10}, {1280, 720}));
        CHECK(window.handle() == nullptr);
    }
    // Once the refusing object is gone, the class is no longer registered: a failed create leaves
    // no registration behind.
    CHECK(!Win32Window::isClassRegistered());
}

TEST(activationFocusesTheView)
{
    WindowFixture fixture;
    REQUIRE(fixture.waitForFrames(1));
    // Focus is cleared first, so the check shows that activation itself moved focus to the view's
    // native window.
    SetFocus(nullptr);
    SendMessageW(fixture.handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    CHECK_EQ(GetFocus(), fixture.view().nativeWindow());
}
