#pragma once

#include <functional>

#include "win32/engine_view.h"
#include "win32/system_calls.h"

// What the program entry needs from the engine library.
struct HostEngine {
    EngineViewFactory createView;
    // After the program opened a console of its own, the engine re-points its output there.
    std::function<void()> resyncOutputStreams;
    // Runs the thread's message loop until the program ends and gives its exit status; empty
    // means a plain GetMessage loop. An engine whose own loop also serves this thread's windows
    // runs that instead, so that its quit ends the program as WM_QUIT does.
    std::function<int()> runMessageLoop;
};

// The whole program: console, single instance, COM, the window and its message loop.
// Returns the process exit status: 0, or 1 when the window cannot be created.
int runHost(const HostEngine& engine);
// All of the above after the single-instance check, with the given system calls (a test's
// recorders, or the system's own).
int runFirstCopy(const HostEngine& engine, const SystemCalls& calls);
