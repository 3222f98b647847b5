/*
 * Tests Ringer, which decides for each event whether to ring it, post it silently or drop it. It
 * then plays the sound, posts the notification, records the outcome in history, and ends the alarm
 * by timer, by the user, or when a new alarm replaces it. A Rig connects a Ringer to a virtual
 * clock, a fake notification service and a fake player caught through makePlayer, over a fresh
 * store, and keeps every diagnostic line. Most tests ring through the Rig and advance the clock to
 * fire the timers. The rest call the static helpers directly, such as fateOnStop, sustains and
 * notificationIdFor.
 */
#include <QtTest>

#include "coro_test.h"
#include "fake_audio_player.h"
#include "fake_notification_service.h"
#include "platform/diagnostics.h"
#include "services/ringer.h"
#include "services/tone_synth.h"
#include "store_fixture.h"
#include "virtual_clock.h"

// Registered so these types can be columns in data-driven tests.
Q_DECLARE_METATYPE(RingOutcome)
Q_DECLARE_METATYPE(NotificationFate)
Q_DECLARE_METATYPE(NotificationUrgency)
Q_DECLARE_METATYPE(NotificationExpiry)
Q_DECLARE_METATYPE(AudioContext::Usage)

namespace {

// A Ringer on a virtual clock with a fake player and a fake notification list, over a fresh
// in-memory store; every diagnostic line is kept.
struct Rig {
    StoreFixture storeFx;
    VirtualClock clock;
    FakeNotificationService notifications;
    // Points at the player that makePlayer created. The Ringer owns it, so the pointer is valid
    // only while ringer exists. It is already set before init, because Rig(false) tests use it.
    FakeAudioPlayer *player = nullptr;
    Store store;
    QStringList lines;
    std::unique_ptr<Ringer> ringer;

    // With initNow false, a test can set up failures first and then call init itself.
    explicit Rig(bool initNow = true) : store(runTask(Store::open()))
    {
        diag::install();
        diag::setSink([this](const QString &l) { lines << l; });
        AlarmServices services;
        services.clock = &clock;
        services.notifications = &notifications;
        services.makePlayer = [this] {
            auto p = std::make_unique<FakeAudioPlayer>();
            player = p.get();
            return std::unique_ptr<AudioPlayer>(std::move(p));
        };
        ringer = std::make_unique<Ringer>(store, services);
        if (initNow)
            runTask(ringer->init());
    }
    // The Ringer is destroyed while the sink is still attached, and only then is the sink removed.
    ~Rig()
    {
        ringer.reset();
        diag::setSink({});
    }

    // ageSec backdates the event against its 300 s ttl, so any age over 300 makes it late.
    RingEvent event(const QString &id, qint64 ageSec = 0) const
    {
        RingEvent e;
        e.id = id;
        e.chime = QStringLiteral("door");
        e.title = QStringLiteral("Door open");
        e.body = QStringLiteral("Front door");
        e.at = clock.now().addSecs(-ageSec);
        e.ttl = 300;
        return e;
    }

    RingOutcome ring(const RingEvent &e, const ChimeSpec &spec = ChimeSpec::defaults())
    {
        return runTask(ringer->ring(e, spec));
    }

    // copyWith keeps every setting that changes does not name.
    void saveSettings(DeviceSettings::Changes changes)
    {
        runTask(store.saveSettings(store.settings().copyWith(changes)));
    }

    QString activeId() const { return ringer->active() ? ringer->active()->event.id : QString(); }
    // recentAlerts lists the newest record first, so the first match is the latest outcome for the
    // id.
    QString newestOutcome(const QString &id) const
    {
        for (const AlertRecord &r : store.recentAlerts())
            if (r.id == id)
                return r.outcome;
        return {};
    }
    // stop and releaseModeStop are filtered out, so only the calls that produce sound remain.
    QStringList playCalls() const
    {
        QStringList out;
        for (const QString &c : player->calls)
            if (c != QLatin1String("stop") && c != QLatin1String("releaseModeStop"))
                out << c;
        return out;
    }
};

// A preference file whose writes always fail, for the history write that must not stop a ring.
class BrokenPreferenceFile final : public PreferenceFile {
public:
    // There is no stored content, so the store opens empty.
    QCoro::Task<std::optional<QByteArray>> read() override { co_return std::nullopt; }
    QCoro::Task<> write(QByteArray) override
    {
        // Every write throws. The co_return after it only makes this function a coroutine.
        throw std::runtime_error("disk full");
        co_return;
    }
    QCoro::Task<> keepAside(QByteArray) override { co_return; }
};

} // namespace

// The slots are declared here and defined below.
class TestRinger : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decision_data();
    void decision();
    void secondRingStopsFirst_data();
    void secondRingStopsFirst();
    void ringTimer_data();
    void ringTimer();
    void ringReplacedWhileItsNotificationIsPosted();
    void deletedDuringInit();
    void soundChoice_data();
    void soundChoice();
    void repetition_data();
    void repetition();
    void newAlarmDuringGapTakesOverTheSound();
    void audioFailureRingsOn();
    void notificationDetails_data();
    void notificationDetails();
    void notificationsUnavailable();
    void releaseModeFailurePropagates();
    void failuresAreLoggedAndSwallowed();
    void stopByUserAndFromElsewhere();
    void stopWithNothingActive();
    void userDismissal();
    void linkStoppedNotice();
    void desktopPermissionSteps();
    void notificationIdFor_data();
    void notificationIdFor();
    void texts_data();
    void texts();
    void fateOnStop_data();
    void fateOnStop();
    void sustains_data();
    void sustains();
    void contextFor_data();
    void contextFor();
};

void TestRinger::decision_data()
{
    QTest::addColumn<qint64>("ageSec");
    QTest::addColumn<bool>("ringWhenStale");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<QString>("priority");
    QTest::addColumn<RingOutcome>("outcome");
    QTest::addColumn<QString>("line");

    // The expected lines name e2 and its 300 s ttl.
    const QString stale = QStringLiteral("event e2 is past its 300s ttl; posting it silently");
    const QString mute = QStringLiteral("dropping e2: device muted");
    QTest::newRow("fresh") << qint64(0) << false << false << "normal" << RingOutcome::rang << "";
    // Exactly 300 s old is still within the ttl, and 301 s is past it.
    QTest::newRow("at ttl is not expired") << qint64(300) << false << false << "normal" << RingOutcome::rang << "";
    QTest::newRow("expired") << qint64(301) << false << false << "normal" << RingOutcome::silent << stale;
    QTest::newRow("expired, rings when stale") << qint64(301) << true << false << "normal" << RingOutcome::rang << "";
    QTest::newRow("muted normal") << qint64(0) << false << true << "normal" << RingOutcome::suppressed << mute;
    QTest::newRow("muted critical") << qint64(0) << false << true << "critical" << RingOutcome::rang << "";
    // Staleness is checked before mute, so an expired event under mute is posted silently rather
    // than dropped.
    QTest::newRow("expired beats muted") << qint64(400) << false << true << "normal" << RingOutcome::silent << stale;
    // Critical priority gets past mute, but not past the ttl.
    QTest::newRow("expired critical") << qint64(400) << false << false << "critical" << RingOutcome::silent << stale;
}

void TestRinger::decision()
{
    QFETCH(qint64, ageSec);
    QFETCH(bool, ringWhenStale);
    QFETCH(bool, muted);
    QFETCH(QString, priority);
    QFETCH(RingOutcome, outcome);
    QFETCH(QString, line);

    Rig rig;
    // e1 rings first, so each row can check whether e2 replaces it.
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e1"))), RingOutcome::rang);
    const int firstId = Ringer::notificationIdFor(QStringLiteral("e1"));
    if (muted)
        rig.saveSettings({.mutedUntilMs = rig.clock.nowMs() + 60'000});
    // Counted before e2 rings, so the rows where e2 does not ring can show the player was never
    // stopped.
    const int stopsBefore = rig.player->stops;
    rig.lines.clear();

    ChimeSpec spec = ChimeSpec::defaults();
    spec.ringWhenStale = ringWhenStale;
    spec.priority = priority;
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e2"), ageSec), spec), outcome);

    // Every outcome, suppressed included, is recorded under the name ringOutcomeName gives it.
    QCOMPARE(rig.newestOutcome(QStringLiteral("e2")), ringOutcomeName(outcome));
    QCOMPARE(rig.store.recentAlerts().front().id, QStringLiteral("e2"));
    const int secondId = Ringer::notificationIdFor(QStringLiteral("e2"));
    if (outcome == RingOutcome::rang) {
        QVERIFY(rig.lines.isEmpty());
        QCOMPARE(rig.activeId(), QStringLiteral("e2"));
        QVERIFY(rig.notifications.isShown(secondId));
        QVERIFY(!rig.notifications.isShown(firstId));
    } else {
        QCOMPARE(rig.lines, QStringList{line});
        // The alarm that rings keeps ringing, and nothing of the new event is posted or played.
        QCOMPARE(rig.activeId(), QStringLiteral("e1"));
        QCOMPARE(rig.player->stops, stopsBefore);
        QVERIFY(rig.notifications.isShown(firstId));
        QVERIFY(!rig.notifications.isShown(secondId));
        // plays still holds only e1's single play.
        QCOMPARE(rig.player->plays.size(), 1);
    }
    // Only a silent, stale event enters the missed burst; a suppressed one does not.
    QCOMPARE(rig.ringer->missedBurst().count(), outcome == RingOutcome::silent ? 1 : 0);
}

void TestRinger::secondRingStopsFirst_data()
{
    QTest::addColumn<bool>("persistent");
    QTest::addColumn<bool>("requireAck");
    QTest::addColumn<qint64>("autoExpireSec");
    QTest::addColumn<bool>("firstStillShown");

    // What happens to the replaced alarm's notification depends on its notify settings, and only
    // the plain one is cancelled.
    QTest::newRow("plain: cancelled") << false << false << qint64(0) << false;
    QTest::newRow("expires by itself: left") << false << false << qint64(30) << true;
    QTest::newRow("persistent, needs ack: released") << true << true << qint64(0) << true;
    QTest::newRow("persistent: left") << true << false << qint64(0) << true;
}

void TestRinger::secondRingStopsFirst()
{
    QFETCH(bool, persistent);
    QFETCH(bool, requireAck);
    QFETCH(qint64, autoExpireSec);
    QFETCH(bool, firstStillShown);

    Rig rig;
    ChimeSpec first = ChimeSpec::defaults();
    first.notify.persistent = persistent;
    first.notify.requireAck = requireAck;
    first.notify.autoExpireSec = autoExpireSec;
    rig.ring(rig.event(QStringLiteral("e1")), first);

    // What the observers see, in order: the old alarm cleared, then the new one set.
    QStringList seen;
    // Connected after e1 rang, so only the changes caused by e2 are recorded.
    QObject::connect(rig.ringer.get(), &Ringer::activeChanged, rig.ringer.get(),
                     [&] { seen << (rig.ringer->active() ? rig.activeId() : QStringLiteral("none")); });
    rig.player->calls.clear();
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e2"))), RingOutcome::rang);

    // The slot first sees no active alarm, so observers get a clear step between e1 and e2.
    QCOMPARE(seen, (QStringList{QStringLiteral("none"), QStringLiteral("e2")}));
    // calls was cleared, so stop is the first thing e2's ring does to the player.
    QCOMPARE(rig.player->calls.first(), QStringLiteral("stop"));
    QCOMPARE(rig.notifications.isShown(Ringer::notificationIdFor(QStringLiteral("e1"))), firstStillShown);
    QVERIFY(rig.notifications.isShown(Ringer::notificationIdFor(QStringLiteral("e2"))));
    QCOMPARE(rig.newestOutcome(QStringLiteral("e1")), QStringLiteral("rang"));
    QCOMPARE(rig.newestOutcome(QStringLiteral("e2")), QStringLiteral("rang"));

    // The first alarm's ring timer died with it: only the second one's runs.
    rig.clock.advance(4399);
    // The default spec ends the alarm 4400 ms after it rings, as in the ringTimer rows. One
    // millisecond short of that, e2 still rings.
    QCOMPARE(rig.activeId(), QStringLiteral("e2"));
    rig.clock.advance(1);
    QVERIFY(!rig.ringer->active());
}

void TestRinger::ringTimer_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<bool>("requireAck");
    // -1 marks an alarm that needs acknowledgement and so never ends on its own.
    QTest::addColumn<qint64>("endsAtMs"); // -1: never by itself

    // A visual of d ms ends the alarm at d + 400 ms: 4000 gives 4400, and 10000 gives 10400.
    QTest::newRow("4 s visual") << "flash" << qint64(4000) << false << qint64(4400);
    QTest::newRow("10 s visual") << "pulse" << qint64(10000) << false << qint64(10400);
    // With no visual, or with a zero duration, the end falls at 6400 ms.
    QTest::newRow("no visual") << "none" << qint64(4000) << false << qint64(6400);
    QTest::newRow("zero duration") << "flash" << qint64(0) << false << qint64(6400);
    // requireAck turns off the end timer, whatever the visual.
    QTest::newRow("needs ack") << "flash" << qint64(4000) << true << qint64(-1);
    QTest::newRow("no visual, needs ack") << "none" << qint64(0) << true << qint64(-1);
}

void TestRinger::ringTimer()
{
    QFETCH(QString, mode);
    QFETCH(qint64, durationMs);
    QFETCH(bool, requireAck);
    QFETCH(qint64, endsAtMs);

    Rig rig;
    ChimeSpec spec = ChimeSpec::defaults();
    spec.visual.mode = mode;
    spec.visual.durationMs = durationMs;
    spec.notify.requireAck = requireAck;
    rig.ring(rig.event(QStringLiteral("e1")), spec);
    const int id = Ringer::notificationIdFor(QStringLiteral("e1"));

    if (endsAtMs < 0) {
        // Half an hour of virtual time stands in for "never".
        rig.clock.advance(30 * 60 * 1000);
        QCOMPARE(rig.activeId(), QStringLiteral("e1"));
        QVERIFY(rig.notifications.isShown(id));
        return;
    }
    // One millisecond before the computed end the alarm still rings, and the last millisecond ends
    // it.
    rig.clock.advance(endsAtMs - 1);
    QCOMPARE(rig.activeId(), QStringLiteral("e1"));
    rig.clock.advance(1);
    QVERIFY(!rig.ringer->active());
    QVERIFY(!rig.player->playing);
    // A plain alarm that ends by itself clears its notification.
    QVERIFY(!rig.notifications.isShown(id));
}

// e1 waits for a slow notification server; e2 (acknowledgement required) replaces it meanwhile.
// When e1's post returns it must not start its sound or a timer that would end e2 at 4.4 s.
void TestRinger::ringReplacedWhileItsNotificationIsPosted()
{
    Rig rig;
    ChimeSpec plain = ChimeSpec::defaults();
    plain.visual.mode = QStringLiteral("flash");
    plain.visual.durationMs = 4000;
    plain.audio.source = QStringLiteral("builtin:one");
    ChimeSpec ack = ChimeSpec::defaults();
    ack.notify.requireAck = true;
    ack.audio.source = QStringLiteral("builtin:two");

    // The closed gate holds e1's notification post, so e1's ring coroutine stays suspended.
    rig.notifications.showGate.closed = true;
    QCoro::Task<RingOutcome> first = rig.ringer->ring(rig.event(QStringLiteral("e1")), plain);
    // e1's ring has reached the post and is waiting there.
    QCOMPARE(rig.notifications.showGate.waiting, 1);
    // Later posts now pass at once, so e2 goes through, while e1's held post is released only by
    // open() below.
    rig.notifications.showGate.closed = false;
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e2")), ack), RingOutcome::rang);
    QCOMPARE(rig.activeId(), QStringLiteral("e2"));

    rig.notifications.showGate.open();
    // e1 still reports rang, even though it was replaced before its post returned.
    QCOMPARE(runTask(std::move(first)), RingOutcome::rang);
    QCOMPARE(rig.activeId(), QStringLiteral("e2"));
    QCOMPARE(rig.newestOutcome(QStringLiteral("e1")), QStringLiteral("rang"));
    // Only e2 sounds; e1's late post does not stay up for an alarm that is over.
    QCOMPARE(rig.playCalls().filter(QStringLiteral("play ")).size(), 1);
    // builtin:name plays sounds/name.wav, so two.wav is e2's sound.
    QVERIFY(rig.playCalls().filter(QStringLiteral("play ")).front().contains(QLatin1String("two.wav")));
    QVERIFY(!rig.notifications.isShown(Ringer::notificationIdFor(QStringLiteral("e1"))));

    // First past the 4.4 s at which e1's timer would have ended the alarm, then far beyond it, and
    // e2 still rings.
    rig.clock.advance(4400);
    rig.clock.advance(30 * 60 * 1000);
    QCOMPARE(rig.activeId(), QStringLiteral("e2"));
    QVERIFY(rig.notifications.isShown(Ringer::notificationIdFor(QStringLiteral("e2"))));
}

// The runtime stopped while the notification server is still starting up: the Ringer is deleted
// under its init, which must not write into it when it resumes.
void TestRinger::deletedDuringInit()
{
    Rig rig(false);
    rig.notifications.initGate.closed = true;
    // Started while the gate is closed, so init suspends inside the service's initialisation.
    QCoro::Task<> init = rig.ringer->init();
    QCOMPARE(rig.notifications.initGate.waiting, 1);
    // The Ringer is destroyed while its init is suspended.
    rig.ringer.reset();
    rig.notifications.initGate.open();
    // Resuming must finish without touching the destroyed Ringer, while the service still
    // completes its own initialisation.
    runTask(std::move(init));
    QVERIFY(rig.notifications.ready);
}

void TestRinger::soundChoice_data()
{
    QTest::addColumn<bool>("audioEnabled");
    QTest::addColumn<double>("masterVolume");
    QTest::addColumn<QString>("source");
    QTest::addColumn<double>("chimeVolume");
    QTest::addColumn<QStringList>("calls");

    // The expected player calls for a sound: set the audio context, set the volume, then play the
    // source at that volume.
    const auto expect = [](const QString &what, const QString &volume) {
        return QStringList{QStringLiteral("context"), QStringLiteral("volume ") + volume,
                           QStringLiteral("play %1 %2").arg(what, volume)};
    };
    // The same three tones rendered in memory as WAV. Its describe() text is what a play call for
    // "tones" shows.
    const QString tones = AudioSource::memory(renderTones({{880, 200}, {0, 50}, {660, 200}}),
                                              QStringLiteral("audio/wav"))
                              .describe();

    QTest::newRow("default chime") << true << 1.0 << "builtin:chime" << 0.8 << expect("sounds/chime.wav", "0.8");
    // The settings' master volume multiplies the chime volume: 0.5 × 0.8 = 0.4.
    QTest::newRow("volumes multiply") << true << 0.5 << "builtin:chime" << 0.8 << expect("sounds/chime.wav", "0.4");
    QTest::newRow("named asset") << true << 1.0 << "builtin:bell" << 1.0 << expect("sounds/bell.wav", "1");
    // A web address is not played. The default chime asset plays instead, at the chime's own
    // volume.
    QTest::newRow("web address falls back") << true << 1.0 << "https://example.com/a.mp3" << 0.5
                                            << expect("sounds/chime.wav", "0.5");
    QTest::newRow("tones") << true << 1.0 << "tones" << 1.0 << expect(tones, "1");
    // Audio off, a silent source, or either volume at 0 means no player calls at all.
    QTest::newRow("sound off") << false << 1.0 << "builtin:chime" << 0.8 << QStringList();
    QTest::newRow("silent chime") << true << 1.0 << "silent" << 0.8 << QStringList();
    QTest::newRow("master volume 0") << true << 0.0 << "builtin:chime" << 0.8 << QStringList();
    QTest::newRow("chime volume 0") << true << 1.0 << "tones" << 0.0 << QStringList();
}

void TestRinger::soundChoice()
{
    QFETCH(bool, audioEnabled);
    QFETCH(double, masterVolume);
    QFETCH(QString, source);
    QFETCH(double, chimeVolume);
    QFETCH(QStringList, calls);

    Rig rig;
    rig.saveSettings({.audioEnabled = audioEnabled, .masterVolume = masterVolume});
    ChimeSpec spec = ChimeSpec::defaults();
    spec.audio.source = source;
    spec.audio.volume = chimeVolume;
    spec.audio.tones = {{880, 200}, {0, 50}, {660, 200}};
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e1")), spec), RingOutcome::rang);
    QCOMPARE(rig.playCalls(), calls);
    if (calls.isEmpty()) {
        // No sound subscribes to nothing: a stray completion must not start one.
        Q_EMIT rig.player->completed();
        QCOMPARE(rig.playCalls(), QStringList());
    } else {
        // Every row that plays sound expects the alarm audio usage.
        QCOMPARE(rig.player->context->usage, AudioContext::Usage::alarm);
    }
    // The alarm is active whether or not it makes a sound.
    QCOMPARE(rig.activeId(), QStringLiteral("e1"));
}

void TestRinger::repetition_data()
{
    QTest::addColumn<qint64>("loop");
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<bool>("requireAck");
    QTest::addColumn<qint64>("ringSeconds");
    QTest::addColumn<qint64>("soundMs");
    QTest::addColumn<QList<qint64>>("playsAt");

    using L = QList<qint64>;
    // Each play lasts soundMs and is followed by gapMs of silence, so 1000 + 300 gives plays at 0,
    // 1300 and 2600.
    QTest::newRow("loop 3, gap 300") << qint64(3) << qint64(300) << qint64(10000) << false << qint64(180)
                                     << qint64(1000) << L{0, 1300, 2600};
    // The 2 s visual ends the alarm at 2400 ms, before the third play would start at 2600.
    QTest::newRow("loop 3, cut by a 2 s visual") << qint64(3) << qint64(300) << qint64(2000) << false
                                                 << qint64(180) << qint64(1000) << L{0, 1300};
    QTest::newRow("loop 2, no gap") << qint64(2) << qint64(0) << qint64(10000) << false << qint64(180)
                                    << qint64(1000) << L{0, 1000};
    QTest::newRow("loop 1 plays once") << qint64(1) << qint64(300) << qint64(10000) << false << qint64(180)
                                       << qint64(1000) << L{0};
    // A needs-ack alarm repeats until ringSeconds has passed, whatever loop says. Plays of 2000 ms
    // with 300 ms gaps start at 0, 2300 and 4600, and none starts after 5 s.
    QTest::newRow("needs ack, 5 s") << qint64(1) << qint64(300) << qint64(4000) << true << qint64(5)
                                    << qint64(2000) << L{0, 2300, 4600};
}

void TestRinger::repetition()
{
    QFETCH(qint64, loop);
    QFETCH(qint64, gapMs);
    QFETCH(qint64, durationMs);
    QFETCH(bool, requireAck);
    QFETCH(qint64, ringSeconds);
    QFETCH(qint64, soundMs);
    QFETCH(QList<qint64>, playsAt);

    Rig rig;
    // The fake reports completion soundMs after each play, which drives the repeats on the virtual
    // clock.
    rig.player->autoComplete(rig.clock, soundMs);
    ChimeSpec spec = ChimeSpec::defaults();
    spec.audio.loop = loop;
    spec.audio.gapMs = gapMs;
    spec.visual.durationMs = durationMs;
    spec.notify.requireAck = requireAck;
    spec.notify.ringSeconds = ringSeconds;
    const qint64 start = rig.clock.nowMs();
    rig.ring(rig.event(QStringLiteral("e1")), spec);
    // One minute covers every row's repeats and timers.
    rig.clock.advance(60'000);

    QList<qint64> at;
    for (const FakeAudioPlayer::Play &p : rig.player->plays) {
        at << p.atMs - start;
        QCOMPARE(p.source, AudioSource::asset(QStringLiteral("sounds/chime.wav")));
    }
    QCOMPARE(at, playsAt);
    // The sound stops after ringSeconds, but a needs-ack alarm stays active. The other alarms have
    // ended by now.
    QCOMPARE(bool(rig.ringer->active()), requireAck);
}

void TestRinger::newAlarmDuringGapTakesOverTheSound()
{
    Rig rig;
    rig.player->autoComplete(rig.clock, 1000);
    ChimeSpec looping = ChimeSpec::defaults();
    looping.audio.loop = 3;
    looping.audio.gapMs = 300;
    const qint64 start = rig.clock.nowMs();
    rig.ring(rig.event(QStringLiteral("e1")), looping);
    // e1's first play ended at 1000 ms, and its repeat would start at 1300.
    rig.clock.advance(1100); // in the pause after the first play

    ChimeSpec bell = ChimeSpec::defaults();
    bell.audio.source = QStringLiteral("builtin:bell");
    rig.ring(rig.event(QStringLiteral("e2")), bell);
    rig.clock.advance(60'000);

    // The first alarm's pending repeat must not come back over the second alarm's sound.
    QCOMPARE(rig.player->plays.size(), 2);
    // The second play is e2's bell.
    QCOMPARE(rig.player->plays[1].source, AudioSource::asset(QStringLiteral("sounds/bell.wav")));
    // e2 plays as soon as it rings at 1100 ms, and no repeat of e1 follows at 1300 or later.
    QCOMPARE(rig.player->plays[1].atMs - start, qint64(1100));
}

void TestRinger::audioFailureRingsOn()
{
    Rig rig;
    // Every play fails with this message.
    rig.player->failPlays(QStringLiteral("no audio output device"));
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e1"))), RingOutcome::rang);
    // The failure is logged once, and the ring still counts as rang.
    QCOMPARE(rig.lines, QStringList{QStringLiteral("audio failed: no audio output device")});
    QCOMPARE(rig.activeId(), QStringLiteral("e1"));
    QVERIFY(rig.notifications.isShown(Ringer::notificationIdFor(QStringLiteral("e1"))));
    QCOMPARE(rig.newestOutcome(QStringLiteral("e1")), QStringLiteral("rang"));
    // The timers are unaffected.
    rig.clock.advance(4400);
    // The default 4400 ms timer still ends the alarm.
    QVERIFY(!rig.ringer->active());
}

void TestRinger::notificationDetails_data()
{
    QTest::addColumn<QString>("priority");
    QTest::addColumn<bool>("persistent");
    QTest::addColumn<bool>("requireAck");
    QTest::addColumn<qint64>("autoExpireSec");
    QTest::addColumn<NotificationUrgency>("urgency");
    QTest::addColumn<NotificationExpiry>("expiry");
    QTest::addColumn<int>("expireAfterSec");
    QTest::addColumn<bool>("longDuration");

    // Urgency follows priority. longDuration is set only when the alarm is both persistent and
    // needs acknowledgement.
    QTest::newRow("normal") << "normal" << false << false << qint64(0) << NotificationUrgency::normal
                            << NotificationExpiry::systemDefault << 0 << false;
    QTest::newRow("critical") << "critical" << false << false << qint64(0) << NotificationUrgency::critical
                              << NotificationExpiry::systemDefault << 0 << false;
    QTest::newRow("expires after 30 s") << "normal" << true << true << qint64(30) << NotificationUrgency::normal
                                        << NotificationExpiry::after << 30 << true;
    // Persistent with acknowledgement and no auto-expiry never expires, while with autoExpireSec
    // it expires after that time.
    QTest::newRow("persistent, needs ack") << "normal" << true << true << qint64(0) << NotificationUrgency::normal
                                           << NotificationExpiry::never << 0 << true;
    // Persistent alone, or acknowledgement alone, keeps the system's default expiry and a normal
    // duration.
    QTest::newRow("persistent only") << "normal" << true << false << qint64(0) << NotificationUrgency::normal
                                     << NotificationExpiry::systemDefault << 0 << false;
    QTest::newRow("needs ack only") << "critical" << false << true << qint64(0) << NotificationUrgency::critical
                                    << NotificationExpiry::systemDefault << 0 << false;
}

void TestRinger::notificationDetails()
{
    QFETCH(QString, priority);
    QFETCH(bool, persistent);
    QFETCH(bool, requireAck);
    QFETCH(qint64, autoExpireSec);
    QFETCH(NotificationUrgency, urgency);
    QFETCH(NotificationExpiry, expiry);
    QFETCH(int, expireAfterSec);
    QFETCH(bool, longDuration);

    Rig rig;
    ChimeSpec spec = ChimeSpec::defaults();
    spec.priority = priority;
    spec.notify.persistent = persistent;
    spec.notify.requireAck = requireAck;
    spec.notify.autoExpireSec = autoExpireSec;
    rig.ring(rig.event(QStringLiteral("e1")), spec);

    QCOMPARE(rig.notifications.shows.size(), 1);
    QCOMPARE(rig.notifications.shows[0].id, Ringer::notificationIdFor(QStringLiteral("e1")));
    const NotificationRequest r = rig.notifications.shows[0].request;
    QCOMPARE(r.title, QStringLiteral("Door open"));
    QCOMPARE(r.body, QStringLiteral("Front door"));
    QCOMPARE(r.payload, QStringLiteral("e1"));
    QCOMPARE(r.category, QStringLiteral("device.error"));
    QCOMPARE(r.urgency, urgency);
    QCOMPARE(r.expiry, expiry);
    QCOMPARE(r.expireAfterSec, expireAfterSec);
    // Every alarm notification is posted silent, whatever its settings.
    QVERIFY(r.silent);
    QCOMPARE(r.longDuration, longDuration);
    QCOMPARE(r.requireAck, requireAck);
    const bool critical = priority == QLatin1String("critical");
    // Only critical priority gets the alarm scenario and the critical channel.
    QCOMPARE(r.scenario, critical ? QStringLiteral("alarm") : QString());
    QCOMPARE(r.channelId, critical ? QStringLiteral("vornell_critical") : QStringLiteral("vornell_alerts"));
    QCOMPARE(r.channelName, critical ? QStringLiteral("Critical alerts") : QStringLiteral("Alerts"));
}

void TestRinger::notificationsUnavailable()
{
    Rig rig(false);
    rig.notifications.initError = QStringLiteral("no notification server");
    // init meets the service's error and logs it instead of throwing.
    runTask(rig.ringer->init());
    QCOMPARE(rig.lines, QStringList{QStringLiteral("notifications unavailable: no notification server")});
    QVERIFY(!rig.ringer->notificationsReady());
    // Release mode is still set on the player even though notifications failed.
    QVERIFY(rig.player->releaseModeStop);

    // Ringing goes on: sound, history, timer; nothing is posted, and the stop tries no cancel.
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e1"))), RingOutcome::rang);
    QCOMPARE(rig.player->plays.size(), 1);
    QCOMPARE(rig.newestOutcome(QStringLiteral("e1")), QStringLiteral("rang"));
    QVERIFY(rig.notifications.shows.isEmpty());
    // With notifications unavailable, neither call posts anything.
    runTask(rig.ringer->notifyLinkStopped());
    runTask(rig.ringer->clearLinkStopped());
    QVERIFY(rig.notifications.shows.isEmpty());
    rig.clock.advance(4400);
    QVERIFY(!rig.ringer->active());
    // The timer's end adds the second line, saying e1's notification could not be cleared. Only
    // the start of that line is checked.
    QCOMPARE(rig.lines.size(), 2);
    QVERIFY(rig.lines[1].startsWith(QStringLiteral("could not clear notification for e1: ")));
}

void TestRinger::releaseModeFailurePropagates()
{
    Rig rig(false);
    // Setting release mode fails in init, before notifications are initialised.
    rig.player->failReleaseMode(QStringLiteral("player gone"));
    // The AudioError reaches the caller, and the notification service is never initialised.
    QVERIFY_THROWS_EXCEPTION(AudioError, runTask(rig.ringer->init()));
    QCOMPARE(rig.notifications.initCalls, 0);
    QVERIFY(!rig.ringer->notificationsReady());
    // The Ringer is still usable, only without notifications.
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e1"))), RingOutcome::rang);
}

void TestRinger::failuresAreLoggedAndSwallowed()
{
    Rig rig;
    rig.notifications.showError = QStringLiteral("server hung up");
    rig.notifications.cancelError = QStringLiteral("server gone");
    QCOMPARE(rig.ring(rig.event(QStringLiteral("e1"))), RingOutcome::rang);
    QCOMPARE(rig.player->plays.size(), 1);
    // stop(true) counts as a stop by the user, which cancels the notification and so meets
    // cancelError.
    runTask(rig.ringer->stop(true));
    runTask(rig.ringer->notifyLinkStopped());
    runTask(rig.ringer->clearLinkStopped());
    // Each failure is logged with its context, and none of them is thrown.
    QCOMPARE(rig.lines, (QStringList{
                            QStringLiteral("notification failed: server hung up"),
                            QStringLiteral("could not clear notification for e1: server gone"),
                            QStringLiteral("could not post the listening-stopped notice: server hung up"),
                            QStringLiteral("could not clear the listening-stopped notice: server gone"),
                        }));

    // A history that cannot be written does not change the outcome.
    StoreFixture brokenFx;
    // The configuration applies to the next Store::open, so only the broken store writes through
    // the failing file.
    Store::configure(std::make_shared<BrokenPreferenceFile>(), brokenFx.secrets);
    Store broken = runTask(Store::open());
    AlarmServices services{&rig.clock, &rig.notifications, [] { return std::make_unique<FakeAudioPlayer>(); }};
    // A second Ringer that shares the Rig's clock and notification fake, where showError is still
    // set.
    Ringer ringer(broken, services);
    runTask(ringer.init());
    rig.lines.clear();
    QCOMPARE(runTask(ringer.ring(rig.event(QStringLiteral("e2")), ChimeSpec::defaults())), RingOutcome::rang);
    // 999 s is past the 300 s ttl, so e3 is posted silently while e2 keeps ringing.
    QCOMPARE(runTask(ringer.ring(rig.event(QStringLiteral("e3"), 999), ChimeSpec::defaults())), RingOutcome::silent);
    QCOMPARE(rig.lines, (QStringList{
                            QStringLiteral("notification failed: server hung up"),
                            QStringLiteral("could not record e2 in history: disk full"),
                            QStringLiteral("event e3 is past its 300s ttl; posting it silently"),
                            QStringLiteral("could not record e3 in history: disk full"),
                        }));
    // The silent e3 did not replace e2.
    QCOMPARE(ringer.active()->event.id, QStringLiteral("e2"));
}

void TestRinger::stopByUserAndFromElsewhere()
{
    Rig rig;
    ChimeSpec spec = ChimeSpec::defaults();
    spec.notify.persistent = true;
    spec.notify.requireAck = true;
    const int id1 = Ringer::notificationIdFor(QStringLiteral("e1"));
    const int id2 = Ringer::notificationIdFor(QStringLiteral("e2"));

    rig.ring(rig.event(QStringLiteral("e1")), spec);
    // Stopped by the user, so the persistent needs-ack notification is cancelled too.
    runTask(rig.ringer->stop(true));
    QVERIFY(!rig.ringer->active());
    QVERIFY(!rig.notifications.isShown(id1));
    QVERIFY(!rig.player->playing);

    // Answered elsewhere: the notification is handed back to the person (kept on the desktop).
    rig.ring(rig.event(QStringLiteral("e2")), spec);
    // stop(false) gives the release fate, so the notification stays shown and nothing is logged.
    runTask(rig.ringer->stop(false));
    QVERIFY(!rig.ringer->active());
    QVERIFY(rig.notifications.isShown(id2));
    QVERIFY(rig.lines.isEmpty());
}

void TestRinger::stopWithNothingActive()
{
    Rig rig;
    // Stopping with no active alarm still stops the player each time, but cancels nothing and
    // emits no activeChanged.
    QSignalSpy changed(rig.ringer.get(), &Ringer::activeChanged);
    runTask(rig.ringer->stop(true));
    runTask(rig.ringer->stop());
    QCOMPARE(rig.player->stops, 2);
    QVERIFY(rig.notifications.cancels.isEmpty());
    QCOMPARE(changed.count(), 0);
}

void TestRinger::userDismissal()
{
    Rig rig;
    rig.ring(rig.event(QStringLiteral("e1")));
    rig.clock.advance(1500);
    const QDateTime at = rig.clock.now();
    // dismissByUser reports whether that notification was shown.
    QVERIFY(rig.notifications.dismissByUser(Ringer::notificationIdFor(QStringLiteral("e1"))));
    // The dismissal is handled asynchronously, hence QTRY. It records the clock's time at the
    // moment of dismissal.
    QTRY_VERIFY(rig.store.recentAlerts().front().dismissedAt.has_value());
    QCOMPARE(*rig.store.recentAlerts().front().dismissedAt, at);
    // Its receipt takes the place of the ring's in the outbox.
    const Receipt dismissed{QStringLiteral("e1"), QStringLiteral("dismissed"), std::nullopt, at.toMSecsSinceEpoch()};
    // Exactly one receipt remains, and it is the dismissal's.
    QTRY_COMPARE(rig.store.receiptOutbox().size(), size_t(1));
    // The receipts are compared through their encoded frames.
    QCOMPARE(rig.store.receiptOutbox().front().receipt.frame(), dismissed.frame());

    // A dismissal that carries no event id changes nothing.
    runTask(onNotificationDismissed(QString(), &rig.clock));
    // A dismissal with an empty id adds no receipt and logs nothing.
    QCOMPARE(rig.store.receiptOutbox().size(), size_t(1));
    QVERIFY(rig.lines.isEmpty());
}

void TestRinger::linkStoppedNotice()
{
    Rig rig;
    runTask(rig.ringer->notifyLinkStopped());
    // The listening-stopped notice uses the fixed id 1001.
    QVERIFY(rig.notifications.isShown(1001));
    const NotificationRequest r = rig.notifications.visible(1001);
    QCOMPARE(r.title, QStringLiteral("Vornell stopped listening"));
    QCOMPARE(r.body, QStringLiteral("Android ended the connection and will not restart it on its own. Open the "
                                    "app to start receiving alarms again."));
    QCOMPARE(r.channelId, QStringLiteral("vornell_link_lost"));
    QCOMPARE(r.channelName, QStringLiteral("Listening stopped"));
    QVERIFY(r.longDuration);
    // Unlike alarm notifications, this notice is not silent, and it is long duration.
    QVERIFY(!r.silent);
    runTask(rig.ringer->clearLinkStopped());
    QVERIFY(!rig.notifications.isShown(1001));
    // Clearing cancels id 1001 and nothing else.
    QCOMPARE(rig.notifications.cancels, QList<int>{1001});
}

void TestRinger::desktopPermissionSteps()
{
    Rig rig;
    const int initCalls = rig.notifications.initCalls;
    runTask(rig.store.setDndBypassReady(true));
    // Here syncDndBypassChannel returns false and resets the stored flag that was set just before.
    QCOMPARE(runTask(syncDndBypassChannel(rig.store)), false);
    QCOMPARE(rig.storeFx.fileObject()["dnd_bypass_ready"], Store::Json(false));

    // requestAlarmPermissions logs why initialising here fails. It does not call the service's
    // init again and leaves notifications ready.
    runTask(requestAlarmPermissions(&rig.notifications));
    // Linux names what is missing here, not Windows.
    QCOMPARE(rig.lines, QStringList{QStringLiteral(
                            "notifications initialize failed: the desktop notification service needs its desktop set-up "
                            "(the application's name on the session bus), which only the alarm side gives it")});
    QCOMPARE(rig.notifications.initCalls, initCalls);
    QVERIFY(rig.ringer->notificationsReady());
}

void TestRinger::notificationIdFor_data()
{
    QTest::addColumn<QString>("eventId");
    QTest::addColumn<int>("expected");

    // FNV-1a's published 32-bit values, low 31 bits kept.
    QTest::newRow("empty") << "" << int(0x811c9dc5u & 0x7fffffffu);
    QTest::newRow("a") << "a" << int(0xe40c292cu & 0x7fffffffu);
    QTest::newRow("foobar") << "foobar" << int(0xbf9cf968u & 0x7fffffffu);
    // Non-ASCII ids hash their UTF-8 bytes: "é" is c3 a9.
    QTest::newRow("utf-8") << QString::fromUtf8("\xc3\xa9") << [] {
        // The hash is computed by hand: start from 2166136261, xor in each UTF-8 byte, then
        // multiply by 16777619, wrapping modulo 2^32 in quint32.
        quint32 h = 2166136261u;
        for (quint8 b : {quint8(0xc3), quint8(0xa9)})
            h = (h ^ b) * 16777619u;
        // The top bit is masked off, so ids are never negative.
        return int(h & 0x7fffffffu);
    }();
}

void TestRinger::notificationIdFor()
{
    QFETCH(QString, eventId);
    QFETCH(int, expected);
    QCOMPARE(Ringer::notificationIdFor(eventId), expected);
    // Keeping only 31 bits makes every id non-negative.
    QVERIFY(Ringer::notificationIdFor(eventId) >= 0);
}

void TestRinger::texts_data()
{
    QTest::addColumn<QString>("titleTemplate");
    QTest::addColumn<QString>("bodyTemplate");
    QTest::addColumn<QString>("visualText");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("detail");

    QTest::newRow("defaults") << "{{title}}" << "{{body}}" << "{{title}}" << "Door open" << "Front door"
                              << "Door open" << "Front door";
    // {{vars.name}} is replaced by that event variable, and {{title}} and {{body}} by the event's
    // own texts.
    QTest::newRow("vars") << "{{vars.room}}: {{title}}" << "at {{vars.room}}" << "{{vars.room}}!"
                          << "Hall: Door open" << "at Hall" << "Hall!" << "at Hall";
    // An empty rendered title falls back to a fixed app title, and an empty body or headline falls
    // back to the chime name "door". detail stays empty.
    QTest::newRow("empty renders") << "" << "" << "" << "Vornell" << "door" << "door" << "";
    // A variable whose value is empty renders empty, so the same fallbacks apply.
    QTest::newRow("missing event texts") << "{{vars.none}}" << "{{vars.none}}" << "{{vars.none}}"
                                         << "Vornell" << "door" << "door" << "";
}

void TestRinger::texts()
{
    QFETCH(QString, titleTemplate);
    QFETCH(QString, bodyTemplate);
    QFETCH(QString, visualText);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(QString, headline);
    QFETCH(QString, detail);

    RingEvent e;
    e.id = QStringLiteral("e1");
    e.chime = QStringLiteral("door");
    e.title = QStringLiteral("Door open");
    e.body = QStringLiteral("Front door");
    e.vars = {{QStringLiteral("room"), QStringLiteral("Hall")}, {QStringLiteral("none"), QString()}};
    ChimeSpec spec = ChimeSpec::defaults();
    spec.notify.title = titleTemplate;
    spec.notify.body = bodyTemplate;
    spec.visual.text = visualText;

    QCOMPARE(Ringer::titleFor(e, spec), title);
    QCOMPARE(Ringer::bodyFor(e, spec), body);
    // headline renders the visual text and falls back to the chime name. detail is the rendered
    // body, with no fallback.
    const ActiveAlarm alarm{e, spec, QDateTime()};
    QCOMPARE(alarm.headline(), headline);
    QCOMPARE(alarm.detail(), detail);
}

void TestRinger::fateOnStop_data()
{
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<bool>("persistent");
    QTest::addColumn<bool>("requireAck");
    QTest::addColumn<qint64>("autoExpireSec");
    QTest::addColumn<NotificationFate>("fate");

    // A stop by the user always cancels the notification.
    QTest::newRow("user, persistent, ack") << true << true << true << qint64(0) << NotificationFate::cancel;
    QTest::newRow("user, expiring") << true << false << false << qint64(30) << NotificationFate::cancel;
    // Otherwise, an alarm that is not persistent is cancelled unless it expires by itself, and
    // then it is left. Persistent with acknowledgement is released even when it expires, and
    // persistent alone is left.
    QTest::newRow("plain") << false << false << false << qint64(0) << NotificationFate::cancel;
    QTest::newRow("plain, needs ack") << false << false << true << qint64(0) << NotificationFate::cancel;
    QTest::newRow("persistent, ack") << false << true << true << qint64(0) << NotificationFate::release;
    QTest::newRow("persistent, ack, expiring") << false << true << true << qint64(30) << NotificationFate::release;
    QTest::newRow("expiring") << false << false << false << qint64(30) << NotificationFate::leave;
    QTest::newRow("persistent") << false << true << false << qint64(0) << NotificationFate::leave;
}

void TestRinger::fateOnStop()
{
    QFETCH(bool, byUser);
    QFETCH(bool, persistent);
    QFETCH(bool, requireAck);
    QFETCH(qint64, autoExpireSec);
    QFETCH(NotificationFate, fate);
    ChimeSpec spec = ChimeSpec::defaults();
    spec.notify.persistent = persistent;
    spec.notify.requireAck = requireAck;
    spec.notify.autoExpireSec = autoExpireSec;
    QCOMPARE(Ringer::fateOnStop(spec, byUser), fate);
}

void TestRinger::sustains_data()
{
    QTest::addColumn<bool>("requireAck");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<bool>("sustained");
    // Without acknowledgement, an alarm never sustains. With it, the alarm sustains while less
    // than ringSeconds has passed: 4999 ms yes, 5000 ms no.
    QTest::newRow("no ack") << false << qint64(0) << false;
    QTest::newRow("ack, just started") << true << qint64(0) << true;
    QTest::newRow("ack, 1 ms short") << true << qint64(4999) << true;
    QTest::newRow("ack, time up") << true << qint64(5000) << false;
}

void TestRinger::sustains()
{
    QFETCH(bool, requireAck);
    QFETCH(qint64, elapsedMs);
    QFETCH(bool, sustained);
    ChimeSpec spec = ChimeSpec::defaults();
    spec.notify.requireAck = requireAck;
    spec.notify.ringSeconds = 5;
    QCOMPARE(Ringer::sustains(spec, std::chrono::milliseconds(elapsedMs)), sustained);
}

void TestRinger::contextFor_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<AudioContext::Usage>("usage");
    QTest::newRow("alarm") << "alarm" << AudioContext::Usage::alarm;
    QTest::newRow("notification") << "notification" << AudioContext::Usage::notification;
    // Any stream other than alarm or notification, the empty one included, maps to media.
    QTest::newRow("music") << "music" << AudioContext::Usage::media;
    QTest::newRow("empty") << "" << AudioContext::Usage::media;
}

void TestRinger::contextFor()
{
    QFETCH(QString, stream);
    QFETCH(AudioContext::Usage, usage);
    AudioContext expected;
    expected.usage = usage;
    // Whole contexts are compared, so every field other than usage must match the default.
    QCOMPARE(Ringer::_contextFor(stream), expected);
}

QTEST_GUILESS_MAIN(TestRinger)
#include "tst_ringer.moc"
