#include "win32/host_entry.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <io.h>
#include <iostream>

#include "win32/command_line.h"
#include "win32/host_identity.h"
#include "win32/host_window.h"

namespace {

// Diagnostics go to the console the program was started from; under a debugger without one,
// the program opens its own.
void attachConsole(const HostEngine& engine)
{
    if (AttachConsole(ATTACH_PARENT_PROCESS) || !IsDebuggerPresent())
        return;
    if (!AllocConsole())
        return;
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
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

}

int runHost(const HostEngine& engine)
{
    attachConsole(engine);
    if (handOverToFirstCopy())
        return 0;

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project;
    project.entryArguments = commandLine::arguments(GetCommandLineW());
    const bool startHidden = commandLine::startsHidden(project.entryArguments);

    HostWindow window(project, startHidden, engine.createView);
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

    CoUninitialize();
    return status;
}
