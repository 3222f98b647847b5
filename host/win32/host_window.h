#pragma once

#include <memory>

#include "win32/engine_project.h"
#include "win32/engine_view.h"
#include "win32/method_channel.h"
#include "win32/win32_window.h"

// The main window: the engine's view fills it, and the application moves it through the
// window channel ("present", "fit", "unfit", "hide").
class HostWindow : public Win32Window {
public:
    HostWindow(EngineProject project, bool startHidden, EngineViewFactory viewFactory);
    ~HostWindow() override;

    EngineView* view() const { return _view.get(); }

protected:
    LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool onCreate() override;
    void onDestroy() override;

private:
    void _handleWindowCall(const MethodCall& call, std::unique_ptr<MethodResult> result);
    void _releaseView();

    EngineProject _project;
    bool _startHidden;
    EngineViewFactory _viewFactory;
    std::unique_ptr<EngineView> _view;
    std::unique_ptr<MethodChannel> _windowChannel;
};
