#pragma once

#include <QStringList>

#include <QCoro/QCoroTask>

class LinuxHostWindow;

// Where the application is plugged into the Linux host: called once, after the host window
// exists and DesktopWindow has the window channel, before the window is first shown. It puts
// the application's root widget into the window (window.setContent). An exception ends the
// program with status 1.
//
// The window lives until the program ends, but the event loop may end while this still waits:
// take a QPointer to it before a co_await and check it after.
QCoro::Task<> startAppRoot(LinuxHostWindow &window, QStringList arguments);
