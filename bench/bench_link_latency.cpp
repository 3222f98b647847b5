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
#include "frame_probe.h"
#include "platform/clock.h"
#include "services/connection.h"
#include "store_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
using frame_probe::wallUs;
// Filled by the probe as frames arrive.
const std::unordered_map<QString, frame_probe::Stamp> &stamps = frame_probe::stamps();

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
    if (!frame_probe::install()) {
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
    // The burst's first and last event, each from its own frame's arrival; and how long the
    // socket took to hand over all the frames, which bounds what any frame handler can do.
    const auto fromArrival = [&](const Listener::Heard &h) -> qint64 {
        const auto it = stamps.find(h.id);
        return it == stamps.end() ? -1 : h.emittedUs - it->second.receivedUs;
    };
    qint64 firstArrival = std::numeric_limits<qint64>::max(), lastArrival = 0;
    for (size_t k = before; k < listener.heard.size(); ++k)
        if (const auto it = stamps.find(listener.heard[k].id); it != stamps.end()) {
            firstArrival = std::min(firstArrival, it->second.receivedUs);
            lastArrival = std::max(lastArrival, it->second.receivedUs);
        }
    std::printf("replay burst: first event %lld us after its frame arrived, last event %lld us after its frame; "
                "frames arrived over %lld us\n",
                (long long)fromArrival(listener.heard[before]), (long long)fromArrival(listener.heard.back()),
                (long long)(lastArrival - firstArrival));
    const qint64 totalUs = listener.heard.back().emittedUs - firstSent;
    std::printf("replay burst: n=%d total_us=%lld per_event_us=%.1f\n", rings, (long long)totalUs,
                double(totalUs) / rings);
    if (live.missing + replay.missing > 0)
        std::printf("unstamped events: %d\n", live.missing + replay.missing);

    runTask(link.stop());
    hub.stop();
    return 0;
}
