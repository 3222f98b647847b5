#include "win32/host_entry.h"

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <io.h>
#include <iostream>

#include "win32/command_line.h"
#include "win32/host_identity.h"
#include "win32/host_window.h"

namespace {

// A stream the program was given (a pipe or a file) is kept; one the C runtime found unset at
// start goes to the console.
void reopenOnConsole(FILE* stream, int descriptor)
{
    const int given = _fileno(stream);
    if (given >= 0) {
        const intptr_t handle = _get_osfhandle(given);
        if (handle != -1 && handle != -2)
            return;
    }
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0)
        return;
    setvbuf(stream, nullptr, stream == stderr ? _IONBF : _IOLBF, 0);
    // Code that writes to the descriptor, not the stream, reaches the console too.
    if (_fileno(stream) != descriptor)
        _dup2(_fileno(stream), descriptor);
}

// Diagnostics go to the console the program was started from; under a debugger without one,
// the program opens its own. A program built for windows starts with no console streams, so
// after attaching they are opened on it.
void attachConsole(const HostEngine& engine)
{
    const bool attached = AttachConsole(ATTACH_PARENT_PROCESS) || (IsDebuggerPresent() && AllocConsole());
    if (!attached)
        return;
    reopenOnConsole(stdout, 1);
    reopenOnConsole(stderr, 2);
    std::ios::sync_with_stdio();
    if (engine.resyncOutputStreams)
        engine.resyncOutputStreams();
}

// A second copy hands the first one's window to the foreground and ends.
bool handOverToFirstCopy()
{
    // Deliberately never closed: the mutex must live exactly as long as this process.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, hostIdentity::kInstanceMutexName);
    if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    HWND first = FindWindowW(hostIdentity::kWindowClassName, hostIdentity::kWindowTitle);
    if (!first)
        return true;
    DWORD processId = 0;
    GetWindowThreadProcessId(first, &processId);
    if (processId != 0)
        AllowSetForegroundWindow(processId);
    PostMessageW(first, hostIdentity::presentWindowMessage(), 0, 0);
    return true;
}

// COM for this thread, ended when the object goes, and only if it started (a thread already in
// another apartment model refuses it).
class ComApartment {
public:
    explicit ComApartment(const SystemCalls& calls)
        : _calls(calls), _started(SUCCEEDED(calls.coInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    {
    }
    ~ComApartment()
    {
        if (_started)
            _calls.coUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    const SystemCalls _calls;
    const bool _started;
};

}

int runHost(const HostEngine& engine)
{
    attachConsole(engine);
    if (handOverToFirstCopy())
        return 0;
    return runFirstCopy(engine, SystemCalls::real());
}

int runFirstCopy(const HostEngine& engine, const SystemCalls& calls)
{
    // Before the window, so it ends after it: the view may still use COM as it shuts down,
    // and a window that could not be created still ends the COM it began.
    const ComApartment com(calls);

    EngineProject project;
    project.entryArguments = commandLine::arguments(GetCommandLineW());
    const bool startHidden = commandLine::startsHidden(project.entryArguments);

    HostWindow window(project, startHidden, engine.createView);
    window.setSystemCalls(calls);
    if (!window.create(hostIdentity::kWindowTitle, {10, 10}, {1280, 720}))
        return 1;
    window.setQuitOnClose(true);

    int status = 0;
    if (engine.runMessageLoop) {
        status = engine.runMessageLoop();
    } else {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    return status;
}
