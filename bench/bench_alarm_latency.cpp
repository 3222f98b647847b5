// End-to-end latency of the alarm side, all in one run against real peers: the dev hub sends a
// "ring" frame (stamped with its wall-clock send time), the service core decides and rings, and
// we take (a) the moment the Notify call reaches a notification server on the session bus and
// (b) the moment the first PCM bytes are written into the audio sink. Then 1000 late events in
// one burst: time until all are recorded and until the one summary is posted, and the longest
// time the event loop was blocked. Run inside scripts/headless.sh (bus, PulseAudio null sink).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "fake_secret_store.h"
#include "platform/clock.h"
#include "platform/dbus_notification_service.h"
#include "platform/diagnostics.h"
#include "platform/preference_file.h"
#include "platform/qt_audio_player.h"
#include "services/alarm_services.h"
#include "services/in_process_runtime.h"
#include "services/store.h"
#include "test_notification_server.h"

namespace {

using Json = nlohmann::ordered_json;

qint64 wallUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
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

    // Burst: 1000 events already past their ttl.
    const int notifiesBefore = int(server.notifies.size());
    const int ringsBefore = ringMessages;
    qint64 longestGapUs = 0;
    qint64 lastTickUs = wallUs();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = wallUs();
        longestGapUs = std::max(longestGapUs, now - lastTickUs);
        lastTickUs = now;
    });
    const qint64 lateAt = QDateTime::currentMSecsSinceEpoch() - 600'000;
    ticker.start(1);
    lastTickUs = wallUs();
    const auto reply = hub.admin("POST", QStringLiteral("/admin/ring"),
                                 {{"title", "late"}, {"at", lateAt}, {"ttl", 300}, {"count", 1000}}, 30000);
    const qint64 sentUs = reply.body.value("sent_us", qint64(0));
    const bool recorded = waitUntil([&] { return ringMessages - ringsBefore >= 1000; }, 30000);
    const qint64 recordedUs = wallUs();
    const bool summarised = waitUntil([&] { return int(server.notifies.size()) > notifiesBefore; }, 30000);
    const qint64 summaryUs = wallUs();
    waitUntil([] { return false; }, 200);
    ticker.stop();
    const int summaries = int(server.notifies.size()) - notifiesBefore;

    std::printf("burst of 1000 late events: all recorded %s after the first was sent: %.1f ms\n",
                recorded ? "" : "(NOT all)", double(recordedUs - sentUs) / 1000.0);
    std::printf("burst: summary posted %s %.1f ms after the first was sent (includes the 3 s debounce), "
                "%d notification(s) posted\n",
                summarised ? "" : "(NOT posted)", double(summaryUs - sentUs) / 1000.0, summaries);
    if (summarised)
        std::printf("burst: summary title \"%s\"\n", qPrintable(server.notifies.last().summary));
    std::printf("burst: longest event-loop block %.1f ms\n", double(longestGapUs) / 1000.0);

    runTask(runtime.stop());
    Store::configure(nullptr, nullptr);
    return 0;
}
