#pragma once

// The engine view of the Windows program, where the UI engine is Qt for Windows. It is built
// only by the Windows application build (scripts/build-windows.sh); the Qt-free host project
// leaves it out, and its Wine tests prove the host through the stand-in view.

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "win32/engine_view.h"

class QWindow;

// Entry of the application module: builds its root widget from the entry arguments.
QWidget* createApplicationRoot(const std::vector<std::string>& arguments);

class QtEngineView : public EngineView, public Messenger {
public:
    static std::unique_ptr<EngineView> create(HWND parent, int width, int height, const EngineProject& project);
    // The application's side of the channels; same thread, so calls are direct. None when no
    // view is up.
    static std::optional<MethodReply> invoke(const std::string& channel, const MethodCall& call);

    QtEngineView(QWidget* root, HWND parent, int width, int height);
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
    // Qt's stand-in for the host window, so the root's window has a real parent in Qt's eyes.
    QWindow* _hostWindow = nullptr;
    std::unique_ptr<FrameWatcher> _frameWatcher;
    std::map<std::string, MethodHandler> _handlers;
};

#endif
