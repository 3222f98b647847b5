#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QtGlobal>

#include <xcb/xcb.h>

// Watches the X server from a thread and connection of its own, so every time is taken when the
// server's event arrives, whatever the benchmark's event loop is doing. It sees:
// - a tray icon docking: the tray host reparents a top-level window into itself (XEmbed) and
//   maps it there;
// - a top-level window mapping and unmapping;
// - for one armed window, the first pixels that land on screen after it maps: rows across it
//   are read back from the root window every millisecond and compared with a screen grabbed
//   before (Qt gives its windows no background, so until the first paint the screen shows
//   what was there).
class XWatch {
public:
    struct Dock {
        qint64 reparentedUs = 0; // steady clock
        qint64 viewableUs = 0;   // steady clock; 0 until mapped inside the tray
    };
    struct Show {
        qint64 mappedWallUs = 0;
        qint64 paintedWallUs = 0; // 0: no change seen within the time limit
    };
    struct Screen {
        int width = 0, height = 0;
        std::vector<quint8> pixels; // 32 bits a pixel, rows of width * 4 bytes
    };

    XWatch();
    ~XWatch();
    XWatch(const XWatch &) = delete;
    XWatch &operator=(const XWatch &) = delete;

    bool isConnected() const { return m_thread.joinable(); }

    // The tray icon of a process, once docked.
    std::optional<Dock> dockOf(qint64 pid) const;
    // Maps and unmaps of a top-level window seen so far.
    int mapCount(xcb_window_t window) const;
    int unmapCount(xcb_window_t window) const;

    // The next map of window is timed, and its first paint looked for against screen.
    void arm(xcb_window_t window, Screen screen);
    std::optional<Show> shown() const; // the armed window's result, once it is complete

    // The whole screen now, over a connection of its own (a reply read on the watching
    // connection would hold the thread's events back).
    static Screen grabScreen();

    static qint64 steadyUs();
    static qint64 wallUs();

private:
    void run();
    void handle(const xcb_generic_event_t *event);
    void onTopLevelMapped(xcb_window_t window, qint64 wallNow);
    qint64 pidOf(xcb_window_t window);
    bool viewable(xcb_window_t window);

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::map<xcb_window_t, xcb_window_t> m_parents;  // windows created since the start
    std::map<xcb_window_t, qint64> m_dockedPid;      // icons inside the tray, by window
    std::map<qint64, Dock> m_docks;                  // by pid
    std::map<xcb_window_t, int> m_maps, m_unmaps;
    xcb_window_t m_armed = 0;
    Screen m_baseline;
    std::optional<Show> m_shown;
};
