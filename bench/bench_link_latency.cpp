// Latency of the live link: from a "ring" frame leaving the dev hub to OstrelConnection emitting
// the RingEvent. The hub stamps every ring frame with its wall-clock send time ("sent_us"); the
// hub runs on this machine, so the device's wall clock at emission is directly comparable.
//
// RingEvent does not carry "sent_us", so the frame is also read where QWebSocket hands it to the
// link: a Qt signal-spy hook sees every textMessageReceived, including the frames a connect
// attempt holds back until its handshake step resumes. The hook does a cheap text scan only.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "platform/clock.h"
#include "services/connection.h"
#include "store_fixture.h"

// Exported by QtCore (used by QtTest's signal dumper); its header is private.
struct QSignalSpyCallbackSet {
    typedef void (*BeginCallback)(QObject *caller, int signalOrMethodIndex, void **argv);
    typedef void (*EndCallback)(QObject *caller, int signalOrMethodIndex);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
void Q_CORE_EXPORT qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callbackSet);

namespace {

using Json = nlohmann::ordered_json;

qint64 wallUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

struct Stamp {
    qint64 sentUs = 0;     // hub, just before sending
    qint64 receivedUs = 0; // device, QWebSocket delivers the frame
};

int textSignalIndex = -1;
QObject *probe = nullptr;
std::unordered_map<QString, Stamp> stamps;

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
    const QString &text = *static_cast<const QString *>(argv[1]);
    const qsizetype s = text.indexOf(QLatin1String("\"sent_us\":"));
    const qsizetype i = text.indexOf(QLatin1String("\"id\":\""));
    if (s < 0 || i < 0)
        return;
    const qsizetype idStart = i + 6;
    const qsizetype idEnd = text.indexOf(QLatin1Char('"'), idStart);
    qsizetype numEnd = s + 10;
    while (numEnd < text.size() && text.at(numEnd).isDigit())
        ++numEnd;
    stamps[text.mid(idStart, idEnd - idStart)] = {text.mid(s + 10, numEnd - s - 10).toLongLong(), now};
}

void installHook()
{
    static QSignalSpyCallbackSet set{onSignal, nullptr, nullptr, nullptr};
    qt_register_signal_spy_callbacks(&set);
    QWebSocket socket;
    probe = &socket;
    Q_EMIT socket.textMessageReceived(QStringLiteral("probe"));
    probe = nullptr;
}

struct Stats {
    qint64 median, p90, p99, max;
};

Stats stats(std::vector<qint64> v)
{
    std::sort(v.begin(), v.end());
    // Nearest rank.
    const auto rank = [&](double p) { return v[std::min(v.size() - 1, size_t(std::ceil(p * v.size())) - 1)]; };
    return {rank(0.5), rank(0.9), rank(0.99), v.back()};
}

void print(const char *what, const std::vector<qint64> &v)
{
    if (v.empty()) {
        std::printf("%s: n=0\n", what);
        return;
    }
    const Stats s = stats(v);
    std::printf("%s: n=%zu median_us=%lld p90_us=%lld p99_us=%lld max_us=%lld\n", what, v.size(), (long long)s.median,
                (long long)s.p90, (long long)s.p99, (long long)s.max);
}

// Receives the link's events and keeps the emission time of each.
class Listener : public QObject {
public:
    struct Heard {
        QString id;
        qint64 emittedUs;
    };
    std::vector<Heard> heard;
    size_t want = 0;
    QEventLoop *loop = nullptr;

    void onEvent(const RingEvent &e)
    {
        heard.push_back({e.id, wallUs()});
        if (loop && heard.size() >= want)
            loop->quit();
    }
    // Runs the event loop (no polling sleeps, which would add to the latency) until `count`
    // events in all have arrived, or the time limit passes.
    bool waitFor(size_t count, int timeoutMs)
    {
        if (heard.size() >= count)
            return true;
        QEventLoop l;
        QTimer::singleShot(timeoutMs, &l, &QEventLoop::quit);
        want = count;
        loop = &l;
        l.exec();
        loop = nullptr;
        return heard.size() >= count;
    }
};

struct Latencies {
    std::vector<qint64> total;  // hub send to event emitted
    std::vector<qint64> device; // frame delivered by QWebSocket to event emitted
    int missing = 0;
};

Latencies collect(const std::vector<Listener::Heard> &heard, size_t from)
{
    Latencies out;
    for (size_t k = from; k < heard.size(); ++k) {
        const auto it = stamps.find(heard[k].id);
        if (it == stamps.end() || it->second.sentUs == 0) {
            ++out.missing;
            continue;
        }
        out.total.push_back(heard[k].emittedUs - it->second.sentUs);
        out.device.push_back(heard[k].emittedUs - it->second.receivedUs);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rings = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    installHook();
    if (textSignalIndex < 0) {
        std::fprintf(stderr, "could not hook QWebSocket::textMessageReceived\n");
        return 1;
    }

    DevHubFixture hub;
    if (!hub.start()) {
        std::fprintf(stderr, "dev hub did not start: %s\n", qPrintable(hub.output()));
        return 1;
    }
    if (hub.admin("POST", QStringLiteral("/admin/options"), {{"stamp", true}}).status != 200) {
        std::fprintf(stderr, "dev hub refused the stamp option\n");
        return 1;
    }

    StoreFixture storeFx;
    Store store = runTask(Store::open());
    const Json d = hub.addDevice(QStringLiteral("Bench"));
    runTask(store.setBaseUrl(hub.baseUrl()));
    runTask(store.savePairing(QString::fromStdString(d["device_id"].get<std::string>()), QStringLiteral("Bench"),
                              QString::fromStdString(d["device_token"].get<std::string>())));
    OstrelConnection link(store, Clock::system());
    Listener listener;
    QObject::connect(&link, &OstrelConnection::events, &listener, &Listener::onEvent);

    link.start();
    if (!QTest::qWaitFor([&] { return link.state() == LinkState::live; }, 5000)) {
        std::fprintf(stderr, "link did not come up: %s\n", qPrintable(link.error().value_or(QString())));
        return 1;
    }

    // Live rings, one at a time so that none waits behind another.
    for (int i = 0; i < rings; ++i) {
        QNetworkReply *reply = hub.adminRequest("POST", QStringLiteral("/admin/ring"), {{"title", "bench"}});
        const bool ok = listener.waitFor(size_t(i) + 1, 5000);
        if (!reply->isFinished()) {
            QEventLoop l;
            QObject::connect(reply, &QNetworkReply::finished, &l, &QEventLoop::quit);
            l.exec();
        }
        reply->deleteLater();
        if (!ok) {
            std::fprintf(stderr, "ring %d was not heard\n", i);
            return 1;
        }
    }
    const Latencies live = collect(listener.heard, 0);
    print("live ring, hub send to event", live.total);
    print("live ring, frame delivered to event", live.device);

    // A burst: the link is down while the hub stores the rings, then replays them all on connect.
    runTask(link.stop());
    hub.ringMany(rings, {{"title", "burst"}});
    const size_t before = listener.heard.size();
    link.start();
    const bool all = listener.waitFor(before + size_t(rings), 30000);
    if (!all) {
        std::fprintf(stderr, "replay: heard %zu of %d\n", listener.heard.size() - before, rings);
        return 1;
    }
    const Latencies replay = collect(listener.heard, before);
    print("replay burst, hub send to event", replay.total);
    print("replay burst, frame delivered to event", replay.device);
    qint64 firstSent = std::numeric_limits<qint64>::max();
    for (size_t k = before; k < listener.heard.size(); ++k)
        if (const auto it = stamps.find(listener.heard[k].id); it != stamps.end() && it->second.sentUs > 0)
            firstSent = std::min(firstSent, it->second.sentUs);
    const qint64 totalUs = listener.heard.back().emittedUs - firstSent;
    std::printf("replay burst: n=%d total_us=%lld per_event_us=%.1f\n", rings, (long long)totalUs,
                double(totalUs) / rings);
    if (live.missing + replay.missing > 0)
        std::printf("unstamped events: %d\n", live.missing + replay.missing);

    runTask(link.stop());
    hub.stop();
    return 0;
}
