#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "win32/engine_project.h"
#include "win32/messenger.h"

// The UI engine's view as the host sees it: a native child window the engine draws into,
// plus the few calls the host makes. The real view lives in qt_engine_view.cpp (Windows
// builds only); stand_in_engine_view.cpp is what the Wine tests and this repository's
// vornell.exe use.
class EngineView {
public:
    virtual ~EngineView() = default;

    virtual HWND nativeWindow() const = 0;
    // The engine and its plug-ins see every top-level message first; a value means "taken".
    virtual std::optional<LRESULT> handleTopLevelMessage(HWND window, UINT message, WPARAM wparam,
                                                        LPARAM lparam) = 0;
    virtual void registerPlugin(const std::string& registrarName) = 0;
    // Called once, after the next frame has been drawn.
    virtual void setNextFrameCallback(std::function<void()> callback) = 0;
    virtual void forceRedraw() = 0;
    virtual void reloadSystemFonts() = 0;
    virtual Messenger& messenger() = 0;
};

// Creates a view of the given client size in pixels inside parent (the host window, still
// hidden); nullptr when the engine or its view could not be created. An engine that makes its
// own windows makes the view a child of parent from the start, so it is never a top-level.
using EngineViewFactory = std::function<std::unique_ptr<EngineView>(
    HWND parent, int width, int height, const EngineProject& project)>;
