/*
 * Records each call of the sound output in calls and keeps the resulting volume, context and
 * plays. play() either throws a preset AudioError or records a Play and marks playing. With
 * autoComplete, it also arms a Clock timer that calls finishPlay, which clears playing and emits
 * completed().
 */
#include "fake_audio_player.h"

FakeAudioPlayer::FakeAudioPlayer(QObject *parent) : AudioPlayer(parent) {}

QCoro::Task<> FakeAudioPlayer::setReleaseModeStop()
{
    calls << QStringLiteral("releaseModeStop");
    if (!m_releaseModeError.isEmpty())
        throw AudioError(m_releaseModeError.toStdString());
    releaseModeStop = true;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::setAudioContext(AudioContext newContext)
{
    calls << QStringLiteral("context");
    context = newContext;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::setVolume(double newVolume)
{
    calls << QStringLiteral("volume %1").arg(newVolume);
    volume = newVolume;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::play(AudioSource source, double playVolume)
{
    calls << QStringLiteral("play %1 %2").arg(source.describe()).arg(playVolume);
    // The error is thrown before anything changes, so a failed play leaves the sounding play and
    // its end timer as they were.
    if (!m_playError.isEmpty()) {
        const QString error = m_playError;
        // A one-shot error is cleared before throwing, so only the next play fails.
        if (!m_playErrorAlways)
            m_playError.clear();
        throw AudioError(error.toStdString());
    }
    // Only the latest play's timer may end it; the previous play's timer would otherwise emit
    // completed() early.
    cancelEndTimer();
    volume = playVolume;
    plays.append({std::move(source), playVolume, context.value_or(AudioContext{}),
                  m_clock ? m_clock->nowMs() : 0});
    playing = true;
    // m_lengthMs starts at -1, so nothing ends by itself until autoComplete; a length of 0 still
    // arms a timer.
    if (m_clock && m_lengthMs >= 0)
        m_endTimer = m_clock->singleShot(m_lengthMs, this, [this] { finishPlay(); });
    co_return;
}

QCoro::Task<> FakeAudioPlayer::stop()
{
    calls << QStringLiteral("stop");
    ++stops;
    cancelEndTimer();
    playing = false;
    co_return;
}

void FakeAudioPlayer::failPlays(const QString &error, bool always)
{
    m_playError = error;
    m_playErrorAlways = always;
}

void FakeAudioPlayer::finishPlay()
{
    // Also runs when nothing is playing, and then still emits completed().
    cancelEndTimer();
    playing = false;
    Q_EMIT completed();
}

void FakeAudioPlayer::autoComplete(Clock &clock, qint64 lengthMs)
{
    m_clock = &clock;
    m_lengthMs = lengthMs;
}

void FakeAudioPlayer::cancelEndTimer()
{
    // The QPointer is null if the timer was already deleted, so a stale timer is not touched.
    if (m_endTimer) {
        m_endTimer->stop();
        m_endTimer->deleteLater();
    }
    m_endTimer = nullptr;
}
