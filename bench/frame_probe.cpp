/*
 * Times each text frame that any QWebSocket hands over, by hooking QtCore's signal-spy callbacks,
 * and keeps the hub's sent_us and the local wall-clock arrival time per ring id. install() finds
 * the signal's index by emitting textMessageReceived once on a throwaway socket while probe points
 * at it. onSignal then accepts only that index from QWebSocket callers, and stamps() exposes the
 * map for reading afterwards.
 */
#include "frame_probe.h"

#include <chrono>

#include <QWebSocket>

// Exported by QtCore (used by QtTest's signal dumper); its header is private.
struct QSignalSpyCallbackSet {
    typedef void (*BeginCallback)(QObject *caller, int signalOrMethodIndex, void **argv);
    typedef void (*EndCallback)(QObject *caller, int signalOrMethodIndex);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
void Q_CORE_EXPORT qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callbackSet);

namespace frame_probe {
namespace {

int textSignalIndex = -1;
QObject *probe = nullptr;
std::unordered_map<QString, Stamp> g_stamps;

// Reads "id" and "sent_us" out of a ring frame without a JSON parse.
void onSignal(QObject *caller, int signalIndex, void **argv)
{
    if (probe && caller == probe) {
        textSignalIndex = signalIndex;
        return;
    }
    if (signalIndex != textSignalIndex || !qobject_cast<QWebSocket *>(caller))
        return;
    const qint64 now = wallUs();
    // argv[0] is the return-value slot; argv[1] is the signal's first argument, the frame text.
    const QString &text = *static_cast<const QString *>(argv[1]);
    const qsizetype s = text.indexOf(QLatin1String("\"sent_us\":"));
    const qsizetype i = text.indexOf(QLatin1String("\"id\":\""));
    if (s < 0 || i < 0)
        return;
    // Plus 6 skips the six characters of "id":" to reach the id's first character.
    const qsizetype idStart = i + 6;
    const qsizetype idEnd = text.indexOf(QLatin1Char('"'), idStart);
    // Plus 10 skips "sent_us": to the first digit; anything but a digit there gives an empty
    // number, which toLongLong reads as 0.
    qsizetype numEnd = s + 10;
    while (numEnd < text.size() && text.at(numEnd).isDigit())
        ++numEnd;
    // A repeated id overwrites the earlier stamp.
    g_stamps[text.mid(idStart, idEnd - idStart)] = {text.mid(s + 10, numEnd - s - 10).toLongLong(), now};
}

} // namespace

qint64 wallUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool install()
{
    // Static so the registered pointer stays valid after install returns.
    static QSignalSpyCallbackSet set{onSignal, nullptr, nullptr, nullptr};
    qt_register_signal_spy_callbacks(&set);
    QWebSocket socket;
    probe = &socket;
    Q_EMIT socket.textMessageReceived(QStringLiteral("probe"));
    probe = nullptr;
    return textSignalIndex >= 0;
}

const std::unordered_map<QString, Stamp> &stamps()
{
    return g_stamps;
}

} // namespace frame_probe
