#pragma once

#include <memory>

#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

#include "platform/audio_player.h"
#include "platform/wav_pcm.h"

class QAudioDevice;
class QAudioSink;
class QIODevice;

// The desktop sound output: WAV files (16-bit PCM, mono or stereo, any rate) from the
// application's assets (":/assets/" + path) or from memory, played through one QAudioSink in
// the default device's preferred format. Samples are converted a chunk at a time as the device
// takes them, so a long sound costs no second copy and the first chunk is written at once.
class QtAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    explicit QtAudioPlayer(QObject *parent = nullptr);
    ~QtAudioPlayer() override;

    QCoro::Task<> setReleaseModeStop() override;
    QCoro::Task<> setAudioContext(AudioContext context) override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> play(AudioSource source, double volume) override;
    QCoro::Task<> stop() override;

    bool isPlaying() const { return m_playing; }

Q_SIGNALS:
    // Once per play, as soon as the first PCM bytes are in the sink (for latency measurements).
    void firstBytesWritten(qint64 bytes);

private:
    void useDevice(const QAudioDevice &device);
    void feed();
    void checkDrained();
    void halt();

    std::unique_ptr<QAudioSink> m_sink;
    QByteArray m_deviceId;
    QAudioFormat m_format;
    wav::Format m_pcmFormat; // m_format, for the renderer
    QIODevice *m_io = nullptr;
    QTimer m_feedTimer;

    AudioSource m_source; // kept after a play ends
    wav::Pcm m_wav;
    qint64 m_totalFrames = 0;
    qint64 m_framesWritten = 0;
    QByteArray m_pending; // converted bytes the device did not take yet
    QElapsedTimer m_sincePlay;
    QElapsedTimer m_sinceLastWrite;
    qint64 m_durationMs = 0;
    qint64 m_drainLimitMs = 0;
    bool m_playing = false;

    double m_volume = 1.0;
    AudioContext m_context;
    bool m_releaseModeStop = false;
};
