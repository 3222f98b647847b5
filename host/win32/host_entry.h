#pragma once

#include <functional>

#include "win32/engine_view.h"

// What the program entry needs from the engine library.
struct HostEngine {
    EngineViewFactory createView;
    // After the program opened a console of its own, the engine re-points its output there.
    std::function<void()> resyncOutputStreams;
};

// The whole program: console, single instance, COM, the window and its message loop.
// Returns the process exit status: 0, or 1 when the window cannot be created.
int runHost(const HostEngine& engine);
