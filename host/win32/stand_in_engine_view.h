#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win32/engine_view.h"

// The engine view used where no UI engine is available (this repository's vornell.exe and the
// Wine tests). Like the engine, it renders frames whether or not its window is visible, runs
// the next-frame callback right after a frame, and shows each frame in its window. Its window
// text reads "frames N", so a test in another process can tell that the first frame has come.
class StandInEngineView : public EngineView, public Messenger {
public:
    // Environment variable: "fail" makes create() give no view, as a missing engine would.
    static constexpr wchar_t kFailVariable[] = L"VORNELL_STAND_IN_VIEW";

    static std::unique_ptr<EngineView> create(HWND parent, int width, int height, const EngineProject& project);

    StandInEngineView(int width, int height, EngineProject project);
    ~StandInEngineView() override;

    HWND nativeWindow() const override { return _window; }
    std::optional<LRESULT> handleTopLevelMessage(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam) override;
    void registerPlugin(const std::string& registrarName) override;
    void setNextFrameCallback(std::function<void()> callback) override;
    void forceRedraw() override;
    void reloadSystemFonts() override;
    Messenger& messenger() override { return *this; }
    void setMethodHandler(const std::string& channel, MethodHandler handler) override;

    // Test side: a call as the application would send it; none if no reply came back.
    std::optional<MethodReply> invoke(const std::string& channel, const MethodCall& call);
    // Test side: take this top-level message with that result instead of the host.
    void takeMessage(UINT message, LRESULT result) { _takenMessages[message] = result; }

    int frameCount() const { return _frames; }
    int fontReloads() const { return _fontReloads; }
    const std::vector<std::string>& plugins() const { return _plugins; }
    const EngineProject& project() const { return _project; }

private:
    static LRESULT CALLBACK _windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void _renderFrame();
    void _paint();

    EngineProject _project;
    HWND _window = nullptr;
    int _frames = 0;
    int _fontReloads = 0;
    bool _framePending = false;
    std::function<void()> _nextFrame;
    std::vector<std::string> _plugins;
    std::map<std::string, MethodHandler> _handlers;
    std::map<UINT, LRESULT> _takenMessages;
};
