#pragma once

#include <optional>

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "platform/audio_player.h"
#include "platform/clock.h"

// Records what the alarm asks of its sound output. Tests end a play by hand (finishPlay) or let
// each play end by itself after a set length of Clock time (autoComplete), and can make calls
// fail with an AudioError.
class FakeAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    struct Play {
        AudioSource source;
        double volume = 0;
        AudioContext context; // the context set when the play started
        qint64 atMs = 0;      // Clock time of the play, when a clock was given
    };

    explicit FakeAudioPlayer(QObject *parent = nullptr);

    QCoro::Task<> setReleaseModeStop() override;
    QCoro::Task<> setAudioContext(AudioContext context) override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> play(AudioSource source, double volume) override;
    QCoro::Task<> stop() override;

    // Every call in order: "releaseModeStop", "context", "volume 0.4",
    // "play sounds/chime.wav 0.4", "stop".
    QStringList calls;
    QList<Play> plays;
    std::optional<AudioContext> context;
    double volume = 1.0;
    bool releaseModeStop = false;
    int stops = 0;
    // True from a play until it completes or is stopped.
    bool playing = false;

    // The next play() (or every play(), if `always`) throws AudioError(error) and starts nothing.
    void failPlays(const QString &error, bool always = false);
    // setReleaseModeStop() throws AudioError(error).
    void failReleaseMode(const QString &error) { m_releaseModeError = error; }

    // Ends the sounding play as if it reached its end: emits completed().
    void finishPlay();
    // From now on every play ends by itself `lengthMs` after it starts, on `clock`. Also stamps
    // Play::atMs with that clock.
    void autoComplete(Clock &clock, qint64 lengthMs);

private:
    void cancelEndTimer();

    QString m_playError;
    bool m_playErrorAlways = false;
    QString m_releaseModeError;
    Clock *m_clock = nullptr;
    qint64 m_lengthMs = -1;
    QPointer<ClockTimer> m_endTimer;
};
