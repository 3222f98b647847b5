// End-to-end latency of the alarm side, all in one run against real peers: the dev hub sends a
// "ring" frame (stamped with its wall-clock send time), the service core decides and rings, and
// we take (a) the moment the Notify call reaches a notification server on the session bus and
// (b) the moment the first PCM bytes are written into the audio sink. Then bursts of 10 to 10000
// late events: time until all are recorded and receipted, until the one summary is posted, and
// the longest time the event loop was blocked; and a replay of 1000 late events with a live ring
// amid it. Run inside scripts/headless.sh (bus, PulseAudio null sink).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "fake_secret_store.h"
#include "frame_probe.h"
#include "platform/clock.h"
#include "platform/dbus_notification_service.h"
#include "platform/diagnostics.h"
#include "platform/preference_file.h"
#include "platform/qt_audio_player.h"
#include "services/alarm_services.h"
#include "services/connection.h"
#include "services/in_process_runtime.h"
#include "services/ringer.h"
#include "services/store.h"
#include "test_notification_server.h"

namespace {

using Json = nlohmann::ordered_json;

using frame_probe::wallUs;

// Waits without QTest's 10 ms polling, which would distort the figures.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    }
    return true;
}

void report(const char *what, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%-46s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    std::printf("%-46s n=%zu median %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", what, ms.size(), at(0.5),
                at(0.9), at(0.99), ms.back());
}

// Times each event the loop hands out (outermost only), to name what held the loop longest.
class TimedApp : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    struct Longest {
        qint64 ns = 0;
        const char *receiver = "";
        int type = 0;
    };
    bool timing = false;
    Longest longest;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!timing || m_depth > 0) {
            ++m_depth;
            const bool handled = QCoreApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        // Named now: the handler may delete the receiver.
        const char *name = receiver->metaObject()->className();
        const int type = event->type();
        QElapsedTimer t;
        t.start();
        ++m_depth;
        const bool handled = QCoreApplication::notify(receiver, event);
        --m_depth;
        if (const qint64 ns = t.nsecsElapsed(); ns > longest.ns)
            longest = {ns, name, type};
        return handled;
    }

private:
    int m_depth = 0;
};

} // namespace

int main(int argc, char **argv)
{
    TimedApp app(argc, argv);
    if (!frame_probe::install()) {
        std::fprintf(stderr, "could not hook QWebSocket::textMessageReceived\n");
        return 1;
    }
    const int rings = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    diag::install();
    int logLines = 0;
    diag::setSink([&](const QString &) { ++logLines; });

    DevHubFixture hub;
    if (!hub.start()) {
        std::fprintf(stderr, "dev hub did not start: %s\n", qPrintable(hub.output()));
        return 1;
    }
    hub.admin("POST", QStringLiteral("/admin/options"), {{"stamp", true}});
    TestNotificationServer server;
    if (!server.start()) {
        std::fprintf(stderr, "no notification server: %s (run inside scripts/headless.sh)\n", qPrintable(server.lastError()));
        return 1;
    }

    QTemporaryDir dir;
    Store::configure(std::make_shared<JsonPreferenceFile>(dir.filePath(QStringLiteral("preferences.json"))),
                     std::make_shared<FakeSecretStore>());
    Store store = runTask(Store::open());
    const Json device = hub.addDevice(QStringLiteral("Bench"));
    runTask(store.setBaseUrl(hub.baseUrl()));
    runTask(store.savePairing(QString::fromStdString(device["device_id"].get<std::string>()), QStringLiteral("Bench"),
                              QString::fromStdString(device["device_token"].get<std::string>())));
    runTask(store.setCursor(hub.admin("GET", QStringLiteral("/admin/state")).body.value("cursor", qint64(0))));

    RealClock clock;
    DBusNotificationService notifications;
    int pcmPlays = 0;
    qint64 lastPcmUs = 0;
    AlarmServices services;
    services.clock = &clock;
    services.notifications = &notifications;
    services.makePlayer = [&]() -> std::unique_ptr<AudioPlayer> {
        auto player = std::make_unique<QtAudioPlayer>();
        QObject::connect(player.get(), &QtAudioPlayer::firstBytesWritten, [&](qint64) {
            lastPcmUs = wallUs();
            ++pcmPlays;
        });
        return player;
    };

    InProcessRuntime runtime(services);
    int ringMessages = 0;
    QString linkState;
    runtime.listen([&](const Json &m) {
        const std::string t = m.value("t", std::string());
        if (t == "ring")
            ++ringMessages;
        else if (t == "status")
            linkState = QString::fromStdString(m.value("state", std::string()));
    });
    runTask(runtime.start());
    if (!waitUntil([&] { return linkState == QLatin1String("live"); }, 10000)) {
        std::fprintf(stderr, "the live link did not come up (state %s)\n", qPrintable(linkState));
        return 1;
    }

    // (a) and (b): one ring at a time, each replacing the one before.
    std::vector<double> notifyMs, pcmMs;
    for (int i = -5; i < rings; ++i) { // five warm-up rings are not counted
        const int notifiesBefore = int(server.notifies.size());
        const int playsBefore = pcmPlays;
        const auto reply = hub.admin("POST", QStringLiteral("/admin/ring"), {{"title", "bench"}});
        const qint64 sentUs = reply.body.value("sent_us", qint64(0));
        if (!waitUntil([&] { return int(server.notifies.size()) > notifiesBefore && pcmPlays > playsBefore; }, 5000)) {
            std::fprintf(stderr, "ring %d: no notification or no sound within 5 s\n", i);
            continue;
        }
        if (i >= 0 && sentUs > 0) {
            notifyMs.push_back(double(server.notifies.last().arrivedUs - sentUs) / 1000.0);
            pcmMs.push_back(double(lastPcmUs - sentUs) / 1000.0);
        }
        waitUntil([] { return false; }, 20); // let the sound start before the next ring replaces it
    }
    report("(a) hub send -> Notify at the server", notifyMs);
    report("(b) hub send -> first PCM bytes in the sink", pcmMs);

    // Longest time the event loop went without running a 1 ms timer.
    qint64 longestGapUs = 0;
    qint64 lastTickUs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = wallUs();
        longestGapUs = std::max(longestGapUs, now - lastTickUs);
        lastTickUs = now;
    });
    const auto startTicker = [&] {
        longestGapUs = 0;
        app.longest = {};
        app.timing = true;
        lastTickUs = wallUs();
        ticker.start(1);
    };

    // Growth: bursts of events already past their ttl, sent on the live link. Each is done when
    // every event is recorded and receipted (the "ring" message follows the receipt), and
    // summarised when the one missed-alert notice is posted, 3 s after the last of them.
    std::printf("\nlate-event bursts on a live link (summary time without its 3000 ms debounce):\n");
    std::printf("%8s %12s %14s %14s %16s %10s\n", "events", "total ms", "per event us", "summarised ms",
                "longest block ms", "notices");
    for (const int n : {10, 100, 1000, 10000}) {
        const int notifiesBefore = int(server.notifies.size());
        const int ringsBefore = ringMessages;
        const qint64 lateAt = QDateTime::currentMSecsSinceEpoch() - 600'000;
        startTicker();
        // The hub's reply lists every event; it is read only after the burst, so that parsing
        // it is not counted as the device's work.
        QNetworkReply *reply = hub.adminRequest("POST", QStringLiteral("/admin/ring"),
                                                {{"title", "late"}, {"at", lateAt}, {"ttl", 300}, {"count", n}});
        const bool recorded = waitUntil([&] { return ringMessages - ringsBefore >= n; }, 60000);
        const qint64 recordedUs = wallUs();
        ticker.stop();
        app.timing = false;
        const TimedApp::Longest longestEvent = app.longest;
        const qint64 blockUs = longestGapUs;
        waitUntil([&] { return reply->isFinished(); }, 60000);
        const Json body = Json::parse(reply->readAll().toStdString(), nullptr, false);
        reply->deleteLater();
        const qint64 sentUs = body.is_object() ? body.value("sent_us", qint64(0)) : 0;
        const bool summarised = waitUntil([&] { return int(server.notifies.size()) > notifiesBefore; }, 30000);
        const qint64 summaryUs = wallUs();
        waitUntil([] { return false; }, 200);
        const double totalMs = double(recordedUs - sentUs) / 1000.0;
        std::printf("%8d %12.1f %14.1f %14.1f %16.1f %10d%s\n", n, totalMs, totalMs * 1000.0 / n,
                    double(summaryUs - sentUs) / 1000.0 - double(Ringer::missedDebounceMs), double(blockUs) / 1000.0,
                    int(server.notifies.size()) - notifiesBefore,
                    recorded && summarised ? "" : "  (NOT all recorded or no notice)");
        // Not measured when a nested event loop ran inside an event throughout.
        if (longestEvent.ns > 0)
            std::printf("%8s longest single event: %.1f ms, %s, event type %d\n", "", double(longestEvent.ns) / 1e6,
                        longestEvent.receiver, longestEvent.type);
    }
    if (!server.notifies.isEmpty())
        std::printf("last notice: \"%s\"\n", qPrintable(server.notifies.last().summary));

    // A replay: the hub drops the link and keeps 1000 late events; the link comes back (the
    // settings message restarts it at once) and the hub replays them. A live ring is sent as
    // soon as the first replayed event is heard, so it arrives amid the replay's handling.
    OstrelConnection *link = runtime.core() ? runtime.core()->connection() : nullptr;
    if (!link) {
        std::fprintf(stderr, "no live link to replay on\n");
        return 1;
    }
    std::unordered_map<QString, qint64> emittedUs;
    std::vector<QString> heardOrder;
    QObject::connect(link, &OstrelConnection::events, [&](const RingEvent &e) {
        emittedUs[e.id] = wallUs();
        heardOrder.push_back(e.id);
    });
    hub.admin("POST", QStringLiteral("/admin/fault"), {{"kind", "close"}});
    waitUntil([&] { return linkState != QLatin1String("live"); }, 5000);
    const int replayed = 1000;
    hub.admin("POST", QStringLiteral("/admin/ring"),
              {{"title", "late"}, {"at", QDateTime::currentMSecsSinceEpoch() - 600'000}, {"ttl", 300}, {"count", replayed}},
              30000);
    const int ringsBefore = ringMessages;
    startTicker();
    runtime.toAlarm(Json{{"t", "settings"}});
    const bool replayStarted = waitUntil([&] { return !heardOrder.empty(); }, 10000);
    const int liveNotifiesBefore = int(server.notifies.size());
    const auto live = hub.admin("POST", QStringLiteral("/admin/ring"), {{"title", "live amid replay"}});
    const QString liveId = QString::fromStdString(live.body.value("event", Json::object()).value("id", std::string()));
    const bool liveRang = waitUntil([&] { return int(server.notifies.size()) > liveNotifiesBefore; }, 10000);
    const qint64 liveNotifyUs = liveRang ? server.notifies[liveNotifiesBefore].arrivedUs : 0;
    const bool allDone = waitUntil([&] { return ringMessages - ringsBefore >= replayed + 1; }, 30000);
    const qint64 doneUs = wallUs();
    ticker.stop();
    const qint64 replayBlockUs = longestGapUs;
    waitUntil([&] { return int(server.notifies.size()) > liveNotifiesBefore + 1; }, 10000);

    const auto &stamps = frame_probe::stamps();
    const auto arrival = [&](const QString &id) -> qint64 {
        const auto it = stamps.find(id);
        return it == stamps.end() ? 0 : it->second.receivedUs;
    };
    std::printf("\nreplay of %d late events with a live ring amid it:\n", replayed);
    // The replayed events are all the link emitted apart from the live ring.
    std::vector<QString> replayIds;
    for (const QString &id : heardOrder)
        if (id != liveId)
            replayIds.push_back(id);
    if (!replayStarted || replayIds.size() < size_t(replayed)) {
        std::printf("replay: heard %zu of %d events\n", replayIds.size(), replayed);
    } else {
        const QString &first = replayIds.front();
        const QString &last = replayIds.back();
        std::printf("replay: first event emitted %.2f ms after its frame arrived, last %.2f ms after its frame\n",
                    double(emittedUs[first] - arrival(first)) / 1000.0,
                    double(emittedUs[last] - arrival(last)) / 1000.0);
        std::printf("replay: all %d recorded and receipted %s %.1f ms after the first frame arrived; "
                    "longest event-loop block %.1f ms\n",
                    replayed + 1, allDone ? "" : "(NOT all)", double(doneUs - arrival(first)) / 1000.0,
                    double(replayBlockUs) / 1000.0);
    }
    if (liveRang && arrival(liveId) > 0)
        std::printf("live ring amid the replay: Notify %.2f ms after its frame arrived (%.2f ms after the hub sent it; "
                    "emitted by the link %.2f ms after its frame)\n",
                    double(liveNotifyUs - arrival(liveId)) / 1000.0,
                    double(liveNotifyUs - stamps.at(liveId).sentUs) / 1000.0,
                    double(emittedUs[liveId] - arrival(liveId)) / 1000.0);
    else
        std::printf("live ring amid the replay: %s\n", liveRang ? "no frame stamp" : "did NOT ring");

    runTask(runtime.stop());
    Store::configure(nullptr, nullptr);
    return 0;
}
