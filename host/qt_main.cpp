// The Windows program with Qt as its UI engine (built by scripts/build-windows.sh).
#include <windows.h>

#include <QApplication>

#include "platform/preference_file.h"
#include "services/desktop_window.h"
#include "win32/host_entry.h"
#include "win32/qt_engine_view.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    HostEngine engine;
    engine.createView = &QtEngineView::create;
    // Qt's loop is a message loop on this thread too; running it lets the tray's Quit end the
    // program the way WM_QUIT does.
    engine.runMessageLoop = [] { return QApplication::exec(); };
    const int status = runHost(engine);
    DesktopWindow::setChannel(nullptr);
    JsonPreferenceFile::finishWrites();
    // The application goes before the process does, taking its children with it (the tray's
    // icon leaves the notification area) while Qt's plug-ins are still loaded.
    delete QCoreApplication::instance();
    return status;
}
