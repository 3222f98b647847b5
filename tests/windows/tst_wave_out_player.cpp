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
#include "windows_checks.h"

namespace {

// A mono 16-bit 22.05 kHz WAV of a sine tone.
QByteArray tone(int ms, double hz = 660)
{
    // Each sample is 2 bytes, so the data chunk holds frames * 2 bytes: 300 ms gives 22050 * 300 /
    // 1000 = 6615 frames, or 13230 bytes. 0 ms gives an empty chunk inside a file whose headers
    // are still complete.
    const int rate = 22050;
    const int frames = rate * ms / 1000;
    QByteArray data(frames * 2, '\0');
    for (int i = 0; i < frames; ++i)
        qToLittleEndian(qint16(std::lround(12000 * std::sin(2 * M_PI * hz * i / rate))), data.data() + 2 * i);
    auto le16 = [](quint16 v) { QByteArray b(2, '\0'); qToLittleEndian(v, b.data()); return b; };
    auto le32 = [](quint32 v) { QByteArray b(4, '\0'); qToLittleEndian(v, b.data()); return b; };
    // The 16-byte PCM format chunk holds format 1, 1 channel, the sample rate, bytes per second
    // (rate * 2 = 44100), block align 2 and 16 bits per sample.
    const QByteArray fmt = "fmt " + le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16);
    const QByteArray body = "WAVE" + fmt + "data" + le32(quint32(data.size())) + data;
    // The RIFF size counts everything after its own 8-byte header, that is "WAVE" and both chunks.
    return "RIFF" + le32(quint32(body.size())) + body;
}

AudioSource toneSource(int ms) { return AudioSource::memory(tone(ms), QStringLiteral("audio/wav")); }

// Runs before the device count is read, so every check here has to hold on a machine with or
// without audio devices.
void errorsWithoutADevice()
{
    // Built for a device that does not exist, as the check text says; play must fail with that
    // error, with nothing playing and no completion.
    WaveOutAudioPlayer player(nullptr, 9999);
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    const QString error = checks::run(player.play(toneSource(100), 1));
    checks::check(error == QStringLiteral("no audio output device"),
          QStringLiteral("a device that does not exist: \"%1\"").arg(error));
    checks::check(!player.isPlaying() && completions == 0, QStringLiteral("  and nothing plays or completes"));

    // These use the same player, so a bad WAV and a missing asset report their own errors rather
    // than the missing device.
    const QString bad = checks::run(player.play(AudioSource::memory("hello", QStringLiteral("audio/wav")), 1));
    checks::check(bad == QStringLiteral("not a WAV file"), QStringLiteral("bytes that are no WAV: \"%1\"").arg(bad));
    const QString missing = checks::run(player.play(AudioSource::asset(QStringLiteral("sounds/nope.wav")), 1));
    checks::check(missing == QStringLiteral("sound asset not found: sounds/nope.wav"),
          QStringLiteral("a missing asset: \"%1\"").arg(missing));
}

void noDeviceAtAll()
{
    // Runs only when waveOutGetNumDevs reports zero: construction and setReleaseModeStop stay
    // quiet, and only play reports the missing device.
    WaveOutAudioPlayer player;
    checks::check(checks::run(player.setReleaseModeStop()).isEmpty(), QStringLiteral("start-up without a device is quiet"));
    const QString error = checks::run(player.play(toneSource(100), 1));
    checks::check(error == QStringLiteral("no audio output device"),
          QStringLiteral("no device in the system: \"%1\"").arg(error));
}

void playsToItsEndOnce()
{
    WaveOutAudioPlayer player;
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    // Called before the clock starts, so the timing below measures the tone and not the device's
    // start-up.
    checks::check(checks::run(player.setReleaseModeStop()).isEmpty(), QStringLiteral("start-up warms the device"));
    QElapsedTimer clock;
    clock.start();
    const QString error = checks::run(player.play(toneSource(300), 0.5));
    checks::check(error.isEmpty() && player.isPlaying(), QStringLiteral("a 300 ms tone starts: \"%1\"").arg(error));
    checks::check(checks::run(player.setVolume(0.2)).isEmpty(), QStringLiteral("  its volume changes while it sounds"));
    const bool ended = checks::waitFor([&] { return completions > 0; }, 3000);
    const qint64 ms = clock.elapsed();
    // Bounds around the 300 ms length: 10 ms of slack below, and a wide ceiling for a slow audio
    // stack.
    checks::check(ended && ms >= 290 && ms < 1500, QStringLiteral("  and completes after %1 ms").arg(ms));
    // Keeps the event loop running past the end, so a second completed signal would be counted.
    checks::spin(500);
    checks::check(completions == 1 && !player.isPlaying(), QStringLiteral("  once (%1)").arg(completions));
}

void emptySoundCompletes()
{
    WaveOutAudioPlayer player;
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    // toneSource(0) has an empty data chunk; it must still play and emit completed exactly once.
    checks::check(checks::run(player.play(toneSource(0), 1)).isEmpty(), QStringLiteral("a sound of no frames plays"));
    checks::check(checks::waitFor([&] { return completions == 1; }, 2000), QStringLiteral("  and completes"));
}

void replaySoundsAgain()
{
    // What the alarm does: each completion starts the sound again.
    WaveOutAudioPlayer player;
    int completions = 0;
    QString error;
    // Completions 1 and 2 each start another play from inside the handler, so three plays run in
    // all. checks::run spins a nested event loop here until that play task ends.
    QObject::connect(&player, &AudioPlayer::completed, [&] {
        if (++completions < 3)
            error += checks::run(player.play(toneSource(150), 1));
    });
    error += checks::run(player.play(toneSource(150), 1));
    checks::check(checks::waitFor([&] { return completions == 3; }, 4000) && error.isEmpty(),
          QStringLiteral("a play started from the completion signal sounds and completes (%1) \"%2\"")
              .arg(completions)
              .arg(error));
}

void replaceAndStopReportNothing()
{
    WaveOutAudioPlayer player;
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    checks::check(checks::run(player.play(toneSource(1500), 1)).isEmpty(), QStringLiteral("a 1.5 s tone starts"));
    // Lets the first tone sound before it is replaced.
    checks::spin(200);
    QElapsedTimer clock;
    clock.start();
    // The clock starts at the replacement, so the bounds below measure only the new 300 ms tone.
    checks::check(checks::run(player.play(toneSource(300), 1)).isEmpty(), QStringLiteral("  a 300 ms tone replaces it"));
    const bool ended = checks::waitFor([&] { return completions > 0; }, 3000);
    const qint64 ms = clock.elapsed();
    checks::check(ended && ms >= 290 && ms < 1200, QStringLiteral("  the new tone completes after %1 ms").arg(ms));
    checks::spin(1500); // past the end of the replaced tone
    checks::check(completions == 1, QStringLiteral("  the replaced one never completes (%1)").arg(completions));

    checks::check(checks::run(player.play(toneSource(1000), 1)).isEmpty(), QStringLiteral("a 1 s tone starts"));
    checks::spin(200);
    // stop() must end playback at once and, like a replacement, never emit completed for the tone
    // it ended.
    checks::check(checks::run(player.stop()).isEmpty() && !player.isPlaying(), QStringLiteral("  stop() silences it"));
    checks::spin(1500);
    // completions - 1 prints the completions that came after the earlier tone's single one.
    checks::check(completions == 1, QStringLiteral("  and it never completes (%1)").arg(completions - 1));
    checks::check(checks::run(player.stop()).isEmpty(), QStringLiteral("  a second stop() is harmless"));
}

void aBusyThreadLeavesNoGap()
{
    // The thread that refills the device's queue held up for most of a second, as by a slow
    // paint or a modal loop: the sound plays on without a gap and ends when it should.
    WaveOutAudioPlayer player;
    int completions = 0;
    QObject::connect(&player, &AudioPlayer::completed, [&] { ++completions; });
    QElapsedTimer clock;
    clock.start();
    checks::check(checks::run(player.play(toneSource(3000), 1)).isEmpty(), QStringLiteral("a 3 s tone starts"));
    checks::spin(300);
    // Sleep blocks the thread that runs the Qt event loop for 900 ms with no events handled. The
    // tone must still end near its 3000 ms length, measured from before play.
    Sleep(900);
    const bool ended = checks::waitFor([&] { return completions > 0; }, 6000);
    const qint64 ms = clock.elapsed();
    checks::check(ended && ms >= 2950 && ms < 4500, QStringLiteral("  after a 900 ms stall it completes after %1 ms").arg(ms));
    // underruns() counts the times the device ran out of queued audio; any count above zero means
    // the stall reached the output.
    checks::check(player.underruns() == 0, QStringLiteral("  with no gap (%1 times the device ran dry)").arg(player.underruns()));
    checks::check(completions == 1, QStringLiteral("  once (%1)").arg(completions));
}

void deletingMidPlayIsSafe()
{
    // Deletes the player at once, after 20 ms and after 120 ms, to hit different moments early in
    // the 2 s tone.
    for (int delayMs : {0, 20, 120}) {
        auto player = std::make_unique<WaveOutAudioPlayer>();
        int completions = 0;
        // completions is local to each round, and Qt drops the connection when its sender is
        // destroyed, so each round counts only its own player.
        QObject::connect(player.get(), &AudioPlayer::completed, [&] { ++completions; });
        const QString error = checks::run(player->play(toneSource(2000), 1));
        checks::spin(delayMs);
        player.reset();
        // Buffers the device returned just before the close must not reach the freed player.
        checks::spin(300);
        checks::check(error.isEmpty() && completions == 0,
              QStringLiteral("a player deleted %1 ms into a play goes quietly").arg(delayMs));
    }
    // A new player afterwards must open and play normally, showing that the deletions left the
    // device usable.
    WaveOutAudioPlayer after;
    int completions = 0;
    QObject::connect(&after, &AudioPlayer::completed, [&] { ++completions; });
    checks::check(checks::run(after.play(toneSource(100), 1)).isEmpty() && checks::waitFor([&] { return completions == 1; }, 2000),
          QStringLiteral("  and the device plays for the next player"));
}

} // namespace

int main(int argc, char **argv)
{
    // Needed for the event loops and timers that checks::spin and checks::waitFor use.
    QCoreApplication app(argc, argv);
    errorsWithoutADevice();
    // The device count picks the set: the no-device check when it is zero, otherwise the playback
    // checks, which need a working output.
    const UINT devices = waveOutGetNumDevs();
    std::printf("waveOut devices: %u\n", devices);
    if (devices == 0) {
        noDeviceAtAll();
    } else {
        playsToItsEndOnce();
        emptySoundCompletes();
        replaySoundsAgain();
        replaceAndStopReportNothing();
        aBusyThreadLeavesNoGap();
        deletingMidPlayIsSafe();
    }
    return checks::finish();
}
