#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <memory>

#include <QTimer>

#include "platform/audio_player.h"
#include "platform/wav_pcm.h"

class QWinEventNotifier;

// The Windows sound output: WAV files (16-bit PCM, mono or stereo, any rate) from the
// application's assets or from memory, played through the waveOut API on the default device.
// A few short buffers are converted and queued as the device returns them; the volume scales the
// samples, so it is this player's own and not the whole program's mixer level.
class WaveOutAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    // WAVE_MAPPER, the system's default output.
    static constexpr unsigned kDefaultDevice = ~0u;

    // `device` is a waveOut device number; tests name one that does not exist.
    explicit WaveOutAudioPlayer(QObject *parent = nullptr, unsigned device = kDefaultDevice);
    ~WaveOutAudioPlayer() override;

    QCoro::Task<> setReleaseModeStop() override;
    QCoro::Task<> setAudioContext(AudioContext context) override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> play(AudioSource source, double volume) override;
    QCoro::Task<> stop() override;

    bool isPlaying() const { return m_playing; }
    // Times the device ran out of queued sound mid-play (each one an audible gap).
    int underruns() const { return m_underruns; }

private:
    struct Stream;

    static void dispose(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> open(const wav::Format &format);
    bool queue(int buffer);
    void collect();
    void stalled();
    void halt();

    const unsigned m_device;
    void *m_event = nullptr; // HANDLE the device signals as buffers come back
    std::unique_ptr<QWinEventNotifier> m_notifier;
    std::unique_ptr<Stream> m_stream;
    QTimer m_stallTimer;

    AudioSource m_source; // kept after a play ends
    wav::Pcm m_pcm;
    qint64 m_totalFrames = 0;
    qint64 m_framesQueued = 0;
    bool m_playing = false;
    int m_underruns = 0;

    double m_volume = 1.0;
    AudioContext m_context;
    bool m_releaseModeStop = false;
};

#endif // Q_OS_WIN
