// The waveOut player on a real (or Wine's) Windows audio stack. A plain program, for Qt Test is
// not part of the Windows Qt: it prints each check and exits non-zero if any failed.
//
// Without any audio device (under Wine: WINEDLLOVERRIDES="winepulse.drv,winealsa.drv,wineoss.drv=d")
// only the error checks run.

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtEndian>

#include <windows.h>
#include <mmsystem.h>

#include "platform/wave_out_audio_player.h"

namespace {

int failures = 0;

void check(bool ok, const QString &what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        spin(5);
    }
    return true;
}

QCoro::Task<> capture(QCoro::Task<> task, QString *error, bool *done)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        *error = QString::fromStdString(e.what());
    }
    *done = true;
}

// Runs one of the player's tasks to its end; its error text, or empty.
QString run(QCoro::Task<> task)
{
    QString error;
    bool done = false;
    auto wrapper = capture(std::move(task), &error, &done);
    if (!waitFor([&] { return done; }, 10000))
        return QStringLiteral("task did not finish");
    return error;
}

// A mono 16-bit 22.05 kHz WAV of a sine tone.
QByteArray tone(int ms, double hz = 660)
{
    const int rate = 22050;
    const int frames = rate * ms / 1000;
    QByteArray data(frames * 2, '\0');
    for (int i = 0; i < frames; ++i)
        qToLittleEndian(qint16(std::lround(12000 * std::sin(2 * M_PI * hz * i / rate))), data.data() + 2 * i);
    auto le16 = [](quint16 v) { QByteArray b(2, '\0'); qToLittleEndian(v, b.data()); return b; };
    auto le32 = [](quint32 v) { QByteArray b(4, '\0'); qToLittleEndian(v, b.data()); return b; };
    const QByteArray fmt = "fmt " + le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16);
    const QByteArray body = "WAVE" + fmt + "data" + le32(quint32(data.size())) + data;
    return "RIFF" + le32(quint32(body.size())) + body;
}

AudioSource toneSource(int ms) { return AudioSource::memory(tone(ms), QStringLiteral("audio/wav")); }

void errorsWithoutADevice()
{
    WaveOutAudioPlayer player(nullptr, 9999);
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    const QString error = run(player.play(toneSource(100), 1));
    check(error == QStringLiteral("no audio output device"),
          QStringLiteral("a device that does not exist: \"%1\"").arg(error));
    check(!player.isPlaying() && completions == 0, QStringLiteral("  and nothing plays or completes"));

    const QString bad = run(player.play(AudioSource::memory("hello", QStringLiteral("audio/wav")), 1));
    check(bad == QStringLiteral("not a WAV file"), QStringLiteral("bytes that are no WAV: \"%1\"").arg(bad));
    const QString missing = run(player.play(AudioSource::asset(QStringLiteral("sounds/nope.wav")), 1));
    check(missing == QStringLiteral("sound asset not found: sounds/nope.wav"),
          QStringLiteral("a missing asset: \"%1\"").arg(missing));
}

void noDeviceAtAll()
{
    WaveOutAudioPlayer player;
    check(run(player.setReleaseModeStop()).isEmpty(), QStringLiteral("start-up without a device is quiet"));
    const QString error = run(player.play(toneSource(100), 1));
    check(error == QStringLiteral("no audio output device"),
          QStringLiteral("no device in the system: \"%1\"").arg(error));
}

void playsToItsEndOnce()
{
    WaveOutAudioPlayer player;
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    check(run(player.setReleaseModeStop()).isEmpty(), QStringLiteral("start-up warms the device"));
    QElapsedTimer clock;
    clock.start();
    const QString error = run(player.play(toneSource(300), 0.5));
    check(error.isEmpty() && player.isPlaying(), QStringLiteral("a 300 ms tone starts: \"%1\"").arg(error));
    check(run(player.setVolume(0.2)).isEmpty(), QStringLiteral("  its volume changes while it sounds"));
    const bool ended = waitFor([&] { return completions > 0; }, 3000);
    const qint64 ms = clock.elapsed();
    check(ended && ms >= 290 && ms < 1500, QStringLiteral("  and completes after %1 ms").arg(ms));
    spin(500);
    check(completions == 1 && !player.isPlaying(), QStringLiteral("  once (%1)").arg(completions));
}

void emptySoundCompletes()
{
    WaveOutAudioPlayer player;
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    check(run(player.play(toneSource(0), 1)).isEmpty(), QStringLiteral("a sound of no frames plays"));
    check(waitFor([&] { return completions == 1; }, 2000), QStringLiteral("  and completes"));
}

void replaySoundsAgain()
{
    // What the alarm does: each completion starts the sound again.
    WaveOutAudioPlayer player;
    int completions = 0;
    QString error;
    QObject::connect(&player, &AudioPlayer::completed, [&] {
        if (++completions < 3)
            error += run(player.play(toneSource(150), 1));
    });
    error += run(player.play(toneSource(150), 1));
    check(waitFor([&] { return completions == 3; }, 4000) && error.isEmpty(),
          QStringLiteral("a play started from the completion signal sounds and completes (%1) \"%2\"")
              .arg(completions)
              .arg(error));
}

void replaceAndStopReportNothing()
{
    WaveOutAudioPlayer player;
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    check(run(player.play(toneSource(1500), 1)).isEmpty(), QStringLiteral("a 1.5 s tone starts"));
    spin(200);
    QElapsedTimer clock;
    clock.start();
    check(run(player.play(toneSource(300), 1)).isEmpty(), QStringLiteral("  a 300 ms tone replaces it"));
    const bool ended = waitFor([&] { return completions > 0; }, 3000);
    const qint64 ms = clock.elapsed();
    check(ended && ms >= 290 && ms < 1200, QStringLiteral("  the new tone completes after %1 ms").arg(ms));
    spin(1500); // past the end of the replaced tone
    check(completions == 1, QStringLiteral("  the replaced one never completes (%1)").arg(completions));

    check(run(player.play(toneSource(1000), 1)).isEmpty(), QStringLiteral("a 1 s tone starts"));
    spin(200);
    check(run(player.stop()).isEmpty() && !player.isPlaying(), QStringLiteral("  stop() silences it"));
    spin(1500);
    check(completions == 1, QStringLiteral("  and it never completes (%1)").arg(completions - 1));
    check(run(player.stop()).isEmpty(), QStringLiteral("  a second stop() is harmless"));
}

void deletingMidPlayIsSafe()
{
    for (int delayMs : {0, 20, 120}) {
        auto player = std::make_unique<WaveOutAudioPlayer>();
        int completions = 0;
        QObject::connect(player.get(), &AudioPlayer::completed, [&] { ++completions; });
        const QString error = run(player->play(toneSource(2000), 1));
        spin(delayMs);
        player.reset();
        // Buffers the device returned just before the close must not reach the freed player.
        spin(300);
        check(error.isEmpty() && completions == 0,
              QStringLiteral("a player deleted %1 ms into a play goes quietly").arg(delayMs));
    }
    WaveOutAudioPlayer after;
    int completions = 0;
    QObject::connect(&after, &AudioPlayer::completed, [&] { ++completions; });
    check(run(after.play(toneSource(100), 1)).isEmpty() && waitFor([&] { return completions == 1; }, 2000),
          QStringLiteral("  and the device plays for the next player"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    errorsWithoutADevice();
    const UINT devices = waveOutGetNumDevs();
    std::printf("waveOut devices: %u\n", devices);
    if (devices == 0) {
        noDeviceAtAll();
    } else {
        playsToItsEndOnce();
        emptySoundCompletes();
        replaySoundsAgain();
        replaceAndStopReportNothing();
        deletingMidPlayIsSafe();
    }
    std::printf("%s\n", failures ? "FAILED" : "all passed");
    return failures ? 1 : 0;
}
