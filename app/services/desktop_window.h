#pragma once

#include <QCoro/QCoroTask>

class WindowChannel;

// The application's side of the window channel. No call ever fails towards its caller: each
// catches its own failure and logs one line. Where no host serves the channel, every call fails
// that way and present() answers true, so nothing is hidden or fitted.
class DesktopWindow {
public:
    DesktopWindow() = delete;

    // The channel the host serves in this process; null (or a channel that went away) means none.
    static void setChannel(WindowChannel *channel);
    static WindowChannel *channel();

    // Shows, raises and focuses the window. True when it was visible already; also true after
    // any failure, so a failed present neither fits nor hides the window later.
    static QCoro::Task<bool> present();
    // Asks for a w × h client area in logical units, centred on the screen.
    static QCoro::Task<> fitTo(int w, int h);
    // Hides the window and puts back its size and place from before the first fit.
    static QCoro::Task<> hide();
};
