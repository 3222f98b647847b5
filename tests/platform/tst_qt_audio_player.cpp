#include <cmath>

#include <QAudioDevice>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include "platform/qt_audio_player.h"
#include "platform/wav_pcm.h"
#include "services/tone_synth.h"

namespace {

// Timing margins. Instrumented builds check memory and UB, not punctuality: under the sanitizers
// the feed and completion paths run several times slower, so the margins widen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr qint64 kSlack = 3;
#else
constexpr qint64 kSlack = 1;
#endif
constexpr qint64 slack(qint64 ms) { return ms * kSlack; }

// The player's tasks finish without waiting; this runs one and hands back its error text.
QCoro::Task<> capture(QCoro::Task<> task, QString *error, bool *done)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        *error = QString::fromStdString(e.what());
    }
    *done = true;
}

QString run(QCoro::Task<> task)
{
    QString error;
    bool done = false;
    auto wrapper = capture(std::move(task), &error, &done);
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        qFatal("player task did not finish");
    return error;
}

bool soundServerUp()
{
    if (QMediaDevices::defaultAudioOutput().isNull())
        return false;
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The first channel of a decoded WAV, -1..1.
std::vector<float> samplesOf(const wav::Pcm &wav)
{
    std::vector<float> out(size_t(wav.frames));
    const char *data = wav.file.constData() + wav.dataOffset;
    for (qint64 i = 0; i < wav.frames; ++i)
        out[size_t(i)] = qFromLittleEndian<qint16>(data + 2 * i * wav.channels) / 32768.0f;
    return out;
}

// Records the null sink's monitor. A silent low-latency stream keeps the sink rendering in
// small blocks: an idle null sink renders up to 2 s ahead, which would delay a new stream by
// that much in the recording. Real sound cards do not do that.
class SinkRecorder {
public:
    ~SinkRecorder()
    {
        for (QProcess *p : {&m_parec, &m_keeper}) {
            p->kill();
            p->waitForFinished(2000);
        }
    }

    void start()
    {
        QVERIFY(m_dir.isValid());
        m_keeper.start(QStringLiteral("pacat"),
                       {QStringLiteral("--playback"), QStringLiteral("--latency-msec=10"),
                        QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                        QStringLiteral("--channels=2"), QStringLiteral("--rate=48000"),
                        QStringLiteral("/dev/zero")});
        QVERIFY(m_keeper.waitForStarted());
        m_parec.start(QStringLiteral("parec"),
                      {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"),
                       QStringLiteral("vornell_null.monitor"), QStringLiteral("--file-format=wav"),
                       path()});
        QVERIFY(m_parec.waitForStarted());
        QVERIFY2(QTest::qWaitFor([] { return sinkLatencyUs() < 30000; }, 6000),
                 "the null sink never settled to a low latency");
        QTest::qWait(100);
    }

    // Ends the recording and returns its first channel, -1..1.
    std::vector<float> stop()
    {
        m_parec.terminate();
        m_parec.waitForFinished(5000);
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const wav::Pcm wav = wav::decode(f.readAll());
        m_rate = wav.sampleRate;
        return samplesOf(wav);
    }

    QString path() const { return m_dir.filePath(QStringLiteral("monitor.wav")); }
    int rate() const { return m_rate; }

    static qint64 sinkLatencyUs()
    {
        QProcess p;
        p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sinks")});
        p.waitForFinished(5000);
        const auto m = QRegularExpression(QStringLiteral("Latency: (\\d+) usec"))
                           .match(QString::fromUtf8(p.readAllStandardOutput()));
        return m.hasMatch() ? m.captured(1).toLongLong() : std::numeric_limits<qint64>::max();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_keeper, m_parec;
    int m_rate = 0;
};

struct Burst {
    qint64 startMs, endMs;
};

// Stretches of sound in a recording: 5 ms windows above -40 dBFS, with quiet spells shorter
// than 100 ms counted as part of the sound.
QList<Burst> burstsIn(const std::vector<float> &samples, int rate)
{
    const qsizetype window = rate / 200;
    QList<Burst> bursts;
    for (qsizetype i = 0; i + window <= qsizetype(samples.size()); i += window) {
        float peak = 0;
        for (qsizetype k = i; k < i + window; ++k)
            peak = std::max(peak, std::abs(samples[size_t(k)]));
        if (peak < 0.01f)
            continue;
        const qint64 ms = i * 1000 / rate;
        if (!bursts.isEmpty() && ms - bursts.last().endMs < 100)
            bursts.last().endMs = ms + 5;
        else
            bursts.append({ms, ms + 5});
    }
    return bursts;
}

// How long the chime asset is audible by the measure of burstsIn (its tail fades below it).
qint64 audibleChimeMs()
{
    const wav::Pcm wav =
        wav::decode(wav::loadAsset(QStringLiteral("sounds/chime.wav")));
    const QList<Burst> bursts = burstsIn(samplesOf(wav), wav.sampleRate);
    return bursts.size() == 1 ? bursts[0].endMs - bursts[0].startMs : -1;
}

QString describe(const QList<Burst> &bursts)
{
    QStringList parts;
    for (const Burst &b : bursts)
        parts << QStringLiteral("%1-%2 ms").arg(b.startMs).arg(b.endMs);
    return parts.join(QStringLiteral(", "));
}

float peakOf(const std::vector<float> &samples)
{
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    return peak;
}

// sox's zero-crossing estimate of the pitch between two points of the recording.
double soxFrequency(const QString &wav, qint64 fromMs, qint64 lengthMs)
{
    QProcess sox;
    sox.start(QStringLiteral("sox"),
              {wav, QStringLiteral("-n"), QStringLiteral("trim"), QString::number(fromMs / 1000.0),
               QString::number(lengthMs / 1000.0), QStringLiteral("remix"), QStringLiteral("1"),
               QStringLiteral("stat")});
    sox.waitForFinished(10000);
    const auto m = QRegularExpression(QStringLiteral("Rough\\s+frequency:\\s+(\\d+)"))
                       .match(QString::fromUtf8(sox.readAllStandardError()));
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

// Child mode: plays the chime with whatever sound server the environment names, prints the
// outcome.
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QtAudioPlayer player;
    const QString error = run(player.play(AudioSource::asset(QStringLiteral("sounds/chime.wav")), 1));
    QTextStream(stdout) << (error.isEmpty() ? QStringLiteral("played") : QStringLiteral("error: ") + error)
                        << Qt::endl;
    return 0;
}

} // namespace

class TstQtAudioPlayer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void badSourcesFail_data();
    void badSourcesFail();
    void noSoundServerFails();
    void tonesSoundAtTheirPitchAndVolume();
    void shortSoundsCompleteOnTime_data();
    void shortSoundsCompleteOnTime();
    void chimeRepeatsOnCompletion();
    void stopSilencesAtOnce();
    void playReplacesSoundingPlay();

private:
    // Skips (or fails, when sound is required) without a sound server; false then.
    bool haveSound();
    bool m_sound = false;
};

void TstQtAudioPlayer::initTestCase()
{
    m_sound = soundServerUp();
    if (!m_sound)
        qInfo("no sound server reachable");
}

bool TstQtAudioPlayer::haveSound()
{
    if (m_sound)
        return true;
    if (qEnvironmentVariableIsSet("VORNELL_REQUIRE_SOUND"))
        [] { QFAIL("VORNELL_REQUIRE_SOUND is set but no PulseAudio server is reachable"); }();
    else
        [] { QSKIP("no PulseAudio server reachable"); }();
    return false;
}

void TstQtAudioPlayer::badSourcesFail_data()
{
    QTest::addColumn<AudioSource>("source");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing asset") << AudioSource::asset(QStringLiteral("sounds/nope.wav"))
                                   << "sound asset not found: sounds/nope.wav";
    QTest::newRow("asset path climbing out") << AudioSource::asset(QStringLiteral("sounds/../../x.wav"))
                                             << "bad sound asset path: sounds/../../x.wav";
    QTest::newRow("absolute asset path") << AudioSource::asset(QStringLiteral("/etc/passwd"))
                                         << "bad sound asset path: /etc/passwd";
    QTest::newRow("not a sound") << AudioSource::memory("hello", QStringLiteral("audio/wav"))
                                 << "not a WAV file";
    QTest::newRow("not a WAV type") << AudioSource::memory(renderTones({}), QStringLiteral("audio/mpeg"))
                                    << "unsupported sound type: audio/mpeg";
}

void TstQtAudioPlayer::badSourcesFail()
{
    QFETCH(AudioSource, source);
    QFETCH(QString, error);
    QtAudioPlayer player;
    QSignalSpy completed(&player, &AudioPlayer::completed);
    QCOMPARE(run(player.play(source, 1)), error);
    QVERIFY(!player.isPlaying());
    QCOMPARE(completed.count(), 0);
}

void TstQtAudioPlayer::noSoundServerFails()
{
    QTemporaryDir dir;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORNELL_AUDIO_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("none")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path()); // no autospawned server either
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    QCOMPARE(out, QStringLiteral("error: no audio output device"));
}

void TstQtAudioPlayer::tonesSoundAtTheirPitchAndVolume()
{
    if (!haveSound())
        return;
    SinkRecorder rec;
    rec.start();
    if (QTest::currentTestFailed())
        return;

    QtAudioPlayer player;
    QSignalSpy completed(&player, &AudioPlayer::completed);
    QSignalSpy firstWrite(&player, &QtAudioPlayer::firstBytesWritten);
    QCOMPARE(run(player.setReleaseModeStop()), QString()); // as the alarm does once at start-up
    QElapsedTimer clock;
    qint64 firstWriteUs = -1;
    connect(&player, &QtAudioPlayer::firstBytesWritten, this,
            [&] { firstWriteUs = clock.nsecsElapsed() / 1000; });
    clock.start();
    QCOMPARE(run(player.play(AudioSource::memory(renderTones({{880, 1000}}), QStringLiteral("audio/wav")),
                             0.5)),
             QString());
    qInfo() << "first PCM bytes in the sink" << firstWriteUs << "us after play()";
    QVERIFY(player.isPlaying());
    // The first buffer goes in before play() returns, not on the sink's first pull 20 ms later.
    QCOMPARE(firstWrite.count(), 1);
    QVERIFY(firstWrite.at(0).at(0).toLongLong() > 0);
    QVERIFY(completed.wait(3000));
    const qint64 tookMs = clock.elapsed();
    QVERIFY2(tookMs >= 1000 && tookMs < 1000 + slack(300), qPrintable(QString::number(tookMs)));
    QVERIFY(!player.isPlaying());
    QTest::qWait(200);
    const std::vector<float> samples = rec.stop();

    const QList<Burst> bursts = burstsIn(samples, rec.rate());
    QVERIFY2(bursts.size() == 1, qPrintable(describe(bursts)));
    const qint64 lengthMs = bursts[0].endMs - bursts[0].startMs;
    qInfo() << "completed after" << tookMs << "ms; heard" << describe(bursts) << "peak" << peakOf(samples);
    QVERIFY2(std::abs(lengthMs - 1000) <= slack(20), qPrintable(describe(bursts)));
    const double hz = soxFrequency(rec.path(), bursts[0].startMs + 100, 800);
    qInfo() << "sox rough frequency" << hz;
    QVERIFY2(std::abs(hz - 880) < 880 * 0.02, qPrintable(QString::number(hz)));
    // 0.85 of full scale from the synthesis, halved by the volume.
    const float peak = peakOf(samples);
    QVERIFY2(std::abs(peak - 0.425f) < 0.02f, qPrintable(QString::number(peak)));
    QCOMPARE(completed.count(), 1);
}

// Short tones repeat at their own pace: no padding or buffering may stretch a play.
void TstQtAudioPlayer::shortSoundsCompleteOnTime_data()
{
    QTest::addColumn<qint64>("lengthMs");
    QTest::newRow("one sample") << qint64(0);
    QTest::newRow("5 ms") << qint64(5);
    QTest::newRow("100 ms") << qint64(100);
    QTest::newRow("300 ms") << qint64(300);
}

void TstQtAudioPlayer::shortSoundsCompleteOnTime()
{
    QFETCH(qint64, lengthMs);
    if (!haveSound())
        return;
    SinkRecorder rec; // keeps the null sink in small blocks, as a sound card would be
    rec.start();
    if (QTest::currentTestFailed())
        return;
    QtAudioPlayer player;
    QSignalSpy completed(&player, &AudioPlayer::completed);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(run(player.play(AudioSource::memory(renderTones({{880, lengthMs}}), QStringLiteral("audio/wav")), 1)),
             QString());
    QVERIFY(completed.wait(2000));
    const qint64 tookMs = clock.elapsed();
    qInfo() << lengthMs << "ms sound completed after" << tookMs << "ms";
    // The server may hold a tiny stream to its own smallest buffer (seen up to ~250 ms on a
    // loaded machine); what must not happen is a wait for a deep buffer or the drain fallback.
    QVERIFY2(tookMs >= lengthMs && tookMs <= std::max<qint64>(lengthMs, 250) + slack(100),
             qPrintable(QString::number(tookMs)));
}

void TstQtAudioPlayer::chimeRepeatsOnCompletion()
{
    if (!haveSound())
        return;
    SinkRecorder rec;
    rec.start();
    if (QTest::currentTestFailed())
        return;

    const AudioSource chime = AudioSource::asset(QStringLiteral("sounds/chime.wav"));
    const wav::Pcm wav = wav::decode(wav::loadAsset(chime.assetPath));
    const qint64 chimeMs = wav.frames * 1000 / wav.sampleRate;
    constexpr int kGapMs = 300;

    // What the alarm does: on each completion wait the gap, then play again, three plays in all.
    QtAudioPlayer player;
    int plays = 0;
    QString error;
    QTimer gap;
    gap.setSingleShot(true);
    gap.setTimerType(Qt::PreciseTimer);
    gap.setInterval(kGapMs);
    auto playOnce = [&] {
        ++plays;
        error += run(player.play(chime, 1));
    };
    connect(&gap, &QTimer::timeout, this, playOnce);
    connect(&player, &AudioPlayer::completed, this, [&] {
        if (plays < 3)
            gap.start();
    });
    QSignalSpy completed(&player, &AudioPlayer::completed);
    playOnce();
    QVERIFY(QTest::qWaitFor([&] { return completed.count() == 3; }, 3 * (chimeMs + kGapMs) + 2000));
    QCOMPARE(error, QString());
    QTest::qWait(200);
    const std::vector<float> samples = rec.stop();

    const QList<Burst> bursts = burstsIn(samples, rec.rate());
    const qint64 audibleMs = audibleChimeMs();
    qInfo() << "chime" << chimeMs << "ms, audible" << audibleMs << "ms; heard" << describe(bursts);
    QVERIFY2(bursts.size() == 3, qPrintable(describe(bursts)));
    for (int i = 0; i < 3; ++i)
        QVERIFY2(std::abs(bursts[i].endMs - bursts[i].startMs - audibleMs) <= slack(15), qPrintable(describe(bursts)));
    // Each pause is the gap plus the chime's quiet tail, give or take the time a completion
    // takes to be noticed and a new stream to start.
    for (int i = 1; i < 3; ++i) {
        const qint64 period = bursts[i].startMs - bursts[i - 1].startMs;
        QVERIFY2(period >= chimeMs + kGapMs && period <= chimeMs + kGapMs + slack(80),
                 qPrintable(QStringLiteral("period %1: %2").arg(period).arg(describe(bursts))));
    }
}

void TstQtAudioPlayer::stopSilencesAtOnce()
{
    if (!haveSound())
        return;
    SinkRecorder rec;
    rec.start();
    if (QTest::currentTestFailed())
        return;

    QtAudioPlayer player;
    QSignalSpy completed(&player, &AudioPlayer::completed);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(run(player.play(AudioSource::memory(renderTones({{660, 3000}}), QStringLiteral("audio/wav")), 1)),
             QString());
    QTest::qWait(500);
    QCOMPARE(run(player.stop()), QString());
    const qint64 playedMs = clock.elapsed();
    QVERIFY(!player.isPlaying());
    QTest::qWait(400);
    QCOMPARE(completed.count(), 0);
    const std::vector<float> samples = rec.stop();

    const QList<Burst> bursts = burstsIn(samples, rec.rate());
    QVERIFY2(bursts.size() == 1, qPrintable(describe(bursts)));
    const qint64 heardMs = bursts[0].endMs - bursts[0].startMs;
    qInfo() << "played" << playedMs << "ms; heard" << heardMs << "ms";
    // The sound may start a little after play(), never end more than 50 ms after stop().
    QVERIFY2(heardMs >= 400 && heardMs <= playedMs + slack(50),
             qPrintable(QStringLiteral("heard %1 ms, played %2 ms").arg(heardMs).arg(playedMs)));
}

void TstQtAudioPlayer::playReplacesSoundingPlay()
{
    if (!haveSound())
        return;
    SinkRecorder rec;
    rec.start();
    if (QTest::currentTestFailed())
        return;

    const wav::Pcm chime =
        wav::decode(wav::loadAsset(QStringLiteral("sounds/chime.wav")));
    const qint64 chimeMs = chime.frames * 1000 / chime.sampleRate;
    QtAudioPlayer player;
    QSignalSpy completed(&player, &AudioPlayer::completed);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(run(player.play(AudioSource::memory(renderTones({{440, 2000}}), QStringLiteral("audio/wav")), 1)),
             QString());
    QTest::qWait(200);
    const qint64 replacedAtMs = clock.elapsed();
    QCOMPARE(run(player.play(AudioSource::asset(QStringLiteral("sounds/chime.wav")), 1)), QString());
    QVERIFY(completed.wait(3000));
    const qint64 doneMs = clock.elapsed() - replacedAtMs;
    QVERIFY2(doneMs >= chimeMs && doneMs < chimeMs + slack(200), qPrintable(QString::number(doneMs)));
    QTest::qWait(500);
    QCOMPARE(completed.count(), 1);
    const std::vector<float> samples = rec.stop();

    // The tone gives way to the chime with no pause and does not come back.
    const QList<Burst> bursts = burstsIn(samples, rec.rate());
    qInfo() << "replaced after" << replacedAtMs << "ms, chime done after" << doneMs << "ms; heard"
            << describe(bursts);
    QVERIFY2(bursts.size() == 1, qPrintable(describe(bursts)));
    // The chime whole, and nothing of the tone after the switch. (The tone may have started late
    // on a busy machine, so the length before the switch is only bounded from above.)
    const qint64 heardMs = bursts[0].endMs - bursts[0].startMs;
    QVERIFY2(heardMs >= audibleChimeMs() && heardMs <= replacedAtMs + audibleChimeMs() + slack(30),
             qPrintable(describe(bursts)));
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("VORNELL_AUDIO_CHILD"))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TstQtAudioPlayer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qt_audio_player.moc"
