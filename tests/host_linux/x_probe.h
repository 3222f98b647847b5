#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QList>
#include <QRect>

#include <xcb/xcb.h>

// Reads windows back from the X server over a connection of its own, so a test sees what the
// server shows, not what Qt believes it asked for.
class XProbe {
public:
    struct Window {
        xcb_window_t id = 0;
        bool viewable = false;
        // The client area in root coordinates.
        QRect geometry;
    };

    // The display DISPLAY names, or another one (":7").
    explicit XProbe(const char *display = nullptr) : m_connection(xcb_connect(display, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~XProbe() { xcb_disconnect(m_connection); }
    XProbe(const XProbe &) = delete;
    XProbe &operator=(const XProbe &) = delete;

    bool isConnected() const { return m_root != 0; }

    std::optional<Window> window(xcb_window_t id) const
    {
        auto *attributes = xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, id), nullptr);
        auto *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, id), nullptr);
        auto *origin = xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, id, m_root, 0, 0), nullptr);
        std::optional<Window> out;
        if (attributes && geometry && origin)
            out = Window{id, attributes->map_state == XCB_MAP_STATE_VIEWABLE,
                         QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height)};
        std::free(attributes);
        std::free(geometry);
        std::free(origin);
        return out;
    }

    // The top-level windows of a process (by _NET_WM_PID) whose WM_CLASS instance name is
    // instance: Qt names them after the program; its helper windows carry no class.
    QList<Window> windowsOf(qint64 pid, const QByteArray &instance) const
    {
        QList<Window> out;
        const xcb_atom_t pidAtom = atom("_NET_WM_PID");
        for (const Window &w : windowsOfClass(instance)) {
            auto *property = xcb_get_property_reply(
                m_connection, xcb_get_property(m_connection, 0, w.id, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            if (property && xcb_get_property_value_length(property) == 4
                && *static_cast<const quint32 *>(xcb_get_property_value(property)) == quint32(pid))
                out << w;
            std::free(property);
        }
        return out;
    }

    // Top-level windows whose WM_CLASS instance name is instance.
    QList<Window> windowsOfClass(const QByteArray &instance) const
    {
        QList<Window> found;
        auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto *property = xcb_get_property_reply(
                m_connection,
                xcb_get_property(m_connection, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
            if (property) {
                const QByteArray value(static_cast<const char *>(xcb_get_property_value(property)),
                                       xcb_get_property_value_length(property));
                if (value.split('\0').value(0) == instance) {
                    if (const std::optional<Window> w = window(children[i]))
                        found << *w;
                }
            }
            std::free(property);
        }
        std::free(tree);
        return found;
    }

    // Whether a window of the process (by _NET_WM_PID) is shown inside one of the top-level
    // windows of another process: a tray icon docked in the tray host's window.
    bool showsInsideWindowsOf(qint64 pid, qint64 hostPid) const
    {
        auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return false;
        bool found = false;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            if (pidOf(children[i]) == hostPid)
                found = hasViewableDescendantOf(children[i], pid);
        }
        std::free(tree);
        return found;
    }

private:
    qint64 pidOf(xcb_window_t id) const
    {
        auto *property = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        qint64 pid = -1;
        if (property && xcb_get_property_value_length(property) == 4)
            pid = *static_cast<const quint32 *>(xcb_get_property_value(property));
        std::free(property);
        return pid;
    }

    bool hasViewableDescendantOf(xcb_window_t parent, qint64 pid) const
    {
        auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr);
        if (!tree)
            return false;
        bool found = false;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            const std::optional<Window> w = window(children[i]);
            found = (w && w->viewable && pidOf(children[i]) == pid) || hasViewableDescendantOf(children[i], pid);
        }
        std::free(tree);
        return found;
    }

    xcb_atom_t atom(const char *name) const
    {
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 1, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
};

// Set by the headless desktop: a test that cannot find it there fails instead of skipping.
inline bool desktopRequired()
{
    return qEnvironmentVariableIntValue("VORNELL_REQUIRE_DESKTOP") == 1;
}

// Drives the X server as a person would (keys, focus); -1 when xdotool hung or crashed.
inline int xdotool(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}
