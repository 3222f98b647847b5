/*
 * Watches the X server from a connection and thread of its own, selecting substructure events on
 * the root and recording, under one mutex, window parents, per-pid dock times, map and unmap
 * counts and one armed window's timing. run() drains events and blocks in poll() on the X socket
 * and a wake pipe that the destructor writes to. When the armed window maps, onTopLevelMapped
 * compares rows of it with the screen grab passed to arm() and publishes the result for shown().
 */
#include "x_watch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Three seconds after the map, the paint search gives up, leaving paintedWallUs at 0.
constexpr qint64 kPaintLimitUs = 3'000'000;

// Frees the malloc'd xcb reply on scope exit; a failed request leaves it null, which tests false.
template <typename T>
struct Reply {
    T *p;
    explicit Reply(T *reply) : p(reply) {}
    ~Reply() { std::free(p); }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

xcb_window_t rootOf(xcb_connection_t *c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

} // namespace

qint64 XWatch::steadyUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

qint64 XWatch::wallUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

XWatch::XWatch()
{
    // On failure the constructor returns without a thread, so isConnected() is false and the
    // destructor skips the join.
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection) || ::pipe(m_wake) != 0)
        return;
    m_root = rootOf(m_connection);
    // sizeof name - 1 drops the terminating NUL; if interning fails, pidOf finds no property and
    // returns 0.
    const char name[] = "_NET_WM_PID";
    Reply atom(xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, sizeof name - 1, name), nullptr));
    m_pidAtom = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    const quint32 mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_connection);
    m_thread = std::thread([this] { run(); });
}

XWatch::~XWatch()
{
    // Any byte makes poll() report the pipe ready, and run() returns so join() completes.
    if (m_thread.joinable()) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &stop, 1);
        m_thread.join();
    }
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
    xcb_disconnect(m_connection);
}

std::optional<XWatch::Dock> XWatch::dockOf(qint64 pid) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_docks.find(pid);
    if (it == m_docks.end())
        return std::nullopt;
    return it->second;
}

int XWatch::mapCount(xcb_window_t window) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_maps.find(window);
    return it == m_maps.end() ? 0 : it->second;
}

int XWatch::unmapCount(xcb_window_t window) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_unmaps.find(window);
    return it == m_unmaps.end() ? 0 : it->second;
}

// Clears the earlier result, so shown() is empty until the next map of window has been timed.
void XWatch::arm(xcb_window_t window, Screen screen)
{
    std::lock_guard lock(m_mutex);
    m_armed = window;
    m_baseline = std::move(screen);
    m_shown.reset();
}

std::optional<XWatch::Show> XWatch::shown() const
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

// The grab is kept only when its length is exactly width * height * 4 (1920x1080 gives 8,294,400
// bytes); otherwise an empty Screen comes back and the paint search is skipped.
XWatch::Screen XWatch::grabScreen()
{
    Screen screen;
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        Reply image(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u),
            nullptr));
        const size_t bytes = size_t(s->width_in_pixels) * s->height_in_pixels * 4;
        if (image && size_t(xcb_get_image_data_length(image.p)) == bytes) {
            screen.width = s->width_in_pixels;
            screen.height = s->height_in_pixels;
            const quint8 *data = xcb_get_image_data(image.p);
            screen.pixels.assign(data, data + bytes);
        }
    }
    xcb_disconnect(c);
    return screen;
}

void XWatch::run()
{
    const int fd = xcb_get_file_descriptor(m_connection);
    for (;;) {
        // Events a reply read already queued come first: poll() would not see them.
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            handle(event);
            std::free(event);
        }
        // The thread ends here, but stays joinable until the destructor.
        if (xcb_connection_has_error(m_connection))
            return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // A wake byte ends the loop at once, before any events pending on the X socket.
        if (fds[1].revents)
            return;
    }
}

// Exactly one 32-bit CARDINAL counts; otherwise 0, so windows without a pid share pid 0 in
// m_docks.
qint64 XWatch::pidOf(xcb_window_t window)
{
    Reply property(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!property || xcb_get_property_value_length(property.p) != 4)
        return 0;
    return *static_cast<const quint32 *>(xcb_get_property_value(property.p));
}

bool XWatch::viewable(xcb_window_t window)
{
    Reply attributes(xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

void XWatch::handle(const xcb_generic_event_t *event)
{
    // Both clocks are read before the handler's own round trips, so times belong to the event's
    // arrival.
    const qint64 now = steadyUs();
    const qint64 wallNow = wallUs();
    // A window that left the root for another parent: the tray host took it in.
    const auto docked = [&](xcb_window_t window) {
        // The round trips run before the lock is taken. Each time fills once only; viewableUs is
        // set here if already shown, otherwise by the later MapNotify.
        const qint64 pid = pidOf(window);
        const bool shown = viewable(window);
        std::lock_guard lock(m_mutex);
        m_dockedPid[window] = pid;
        Dock &dock = m_docks[pid];
        if (!dock.reparentedUs)
            dock.reparentedUs = now;
        if (shown && !dock.viewableUs)
            dock.viewableUs = steadyUs();
    };

    // The top bit marks events sent with SendEvent, which are treated like server events.
    switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_create_notify_event_t *>(event);
        if (e->parent != m_root)
            break;
        // Watch the new top-level itself, to see it map once it lives inside the tray.
        const quint32 mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, e->window, XCB_CW_EVENT_MASK, &mask);
        // It may have moved before the selection took effect.
        Reply tree(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, e->window), nullptr));
        // If the tree query fails, the window counts as on the root and is not docked here.
        const xcb_window_t parent = tree ? tree->parent : m_root;
        {
            std::lock_guard lock(m_mutex);
            if (m_parents.count(e->window))
                break; // its reparent was handled already
            m_parents[e->window] = parent;
        }
        if (tree && parent != m_root)
            docked(e->window);
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_reparent_notify_event_t *>(event);
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_parents.find(e->window);
            if (it != m_parents.end() && it->second == e->parent)
                break; // the same change reported to the window and to its old parent
            m_parents[e->window] = e->parent;
        }
        // A move back to the root updates the parent but records no dock.
        if (e->parent != m_root)
            docked(e->window);
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_map_notify_event_t *>(event);
        // Reported to the root means a top-level; maps inside another parent arrive through the
        // window's own selection and only set viewableUs.
        if (e->event == m_root) {
            bool armed = false;
            {
                std::lock_guard lock(m_mutex);
                ++m_maps[e->window];
                armed = e->window == m_armed && !m_shown;
            }
            // Runs on this thread, so no further events are handled while it polls, for up to
            // three seconds.
            if (armed)
                onTopLevelMapped(e->window, wallNow);
            break;
        }
        std::lock_guard lock(m_mutex);
        const auto it = m_dockedPid.find(e->window);
        if (it != m_dockedPid.end() && !m_docks[it->second].viewableUs)
            m_docks[it->second].viewableUs = now;
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_unmap_notify_event_t *>(event);
        if (e->event == m_root) {
            std::lock_guard lock(m_mutex);
            ++m_unmaps[e->window];
        }
        break;
    }
    // m_docks, m_maps and m_unmaps keep their entries for the destroyed window.
    case XCB_DESTROY_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_destroy_notify_event_t *>(event);
        std::lock_guard lock(m_mutex);
        m_parents.erase(e->window);
        m_dockedPid.erase(e->window);
        break;
    }
    default:
        break;
    }
}

void XWatch::onTopLevelMapped(xcb_window_t window, qint64 mappedWallUs)
{
    Screen baseline;
    {
        std::lock_guard lock(m_mutex);
        // Moved out and cleared, so a baseline is compared against one map at most.
        baseline = std::move(m_baseline);
        m_baseline = {};
    }
    Show show{mappedWallUs, 0};
    // Rows at a quarter, half and three quarters of the window, read where the window is now
    // (it may be moved or resized to fit its card).
    while (!baseline.pixels.empty() && wallUs() - mappedWallUs < kPaintLimitUs && !show.paintedWallUs) {
        Reply geometry(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        if (!geometry)
            break;
        // Columns are clipped to the screen: x -10, width 400 on a 1920-wide screen reads columns
        // 0 to 389.
        const int x0 = std::max<int>(0, geometry->x);
        const int x1 = std::min<int>(baseline.width, geometry->x + geometry->width);
        for (int quarter = 1; quarter <= 3 && x1 > x0 && !show.paintedWallUs; ++quarter) {
            // A 200-high window at y 100 samples rows 150, 200 and 250.
            const int y = geometry->y + geometry->height * quarter / 4;
            if (y < 0 || y >= baseline.height)
                continue;
            Reply image(xcb_get_image_reply(
                m_connection,
                xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, qint16(x0), qint16(y), quint16(x1 - x0), 1, ~0u),
                nullptr));
            if (!image || xcb_get_image_data_length(image.p) < (x1 - x0) * 4)
                continue;
            const quint8 *now = xcb_get_image_data(image.p);
            const quint8 *before = baseline.pixels.data() + (size_t(y) * baseline.width + x0) * 4;
            for (int i = 0; i < x1 - x0; ++i) {
                if (std::memcmp(now + i * 4, before + i * 4, 3) != 0) { // the fourth byte is padding
                    show.paintedWallUs = wallUs();
                    break;
                }
            }
        }
        // One millisecond between rounds keeps the read-back from spinning.
        if (!show.paintedWallUs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(m_mutex);
    // Stored even when no paint was seen, so shown() still reports the map time.
    m_shown = show;
}
