#pragma once

// The engine view of the real Windows build, where the UI engine is Qt for Windows. Nothing
// in this repository compiles it (host/CMakeLists.txt leaves it out: there is no Qt for
// Windows here); it is kept small so that what the Wine tests prove about the host, through
// the stand-in view, is nearly all there is.

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "win32/engine_view.h"

class QApplication;

// Entry of the application module: builds its root widget from the entry arguments.
QWidget* createApplicationRoot(const std::vector<std::string>& arguments);

class QtEngineView : public EngineView, public Messenger {
public:
    static std::unique_ptr<EngineView> create(int width, int height, const EngineProject& project);
    // The application's side of the channels; same thread, so calls are direct.
    static std::optional<MethodReply> invoke(const std::string& channel, const MethodCall& call);

    QtEngineView(QWidget* root, int width, int height);
    ~QtEngineView() override;

    HWND nativeWindow() const override;
    std::optional<LRESULT> handleTopLevelMessage(HWND, UINT, WPARAM, LPARAM) override { return std::nullopt; }
    void registerPlugin(const std::string&) override {}
    void setNextFrameCallback(std::function<void()> callback) override;
    void forceRedraw() override;
    void reloadSystemFonts() override;
    Messenger& messenger() override { return *this; }
    void setMethodHandler(const std::string& channel, MethodHandler handler) override;

private:
    class FrameWatcher;

    QPointer<QWidget> _root;
    std::unique_ptr<FrameWatcher> _frameWatcher;
    std::map<std::string, MethodHandler> _handlers;
};

#endif
