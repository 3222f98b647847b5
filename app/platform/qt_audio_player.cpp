#include "platform/qt_audio_player.h"

#include <algorithm>
#include <cmath>

#include <QAudioDevice>
#include <QAudioSink>
#include <QMediaDevices>

#include "platform/diagnostics.h"

namespace {

constexpr int kFeedIntervalMs = 40;
constexpr qint64 kMinBufferUs = 20'000;
constexpr qint64 kMaxBufferUs = 400'000;
// How long a sink may sit on its last data without reporting idle before the play counts as
// ended anyway (some back-ends never report it).
constexpr qint64 kDrainGraceMs = 500;

wav::SampleType sampleTypeOf(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8: return wav::SampleType::uint8;
    case QAudioFormat::Int32: return wav::SampleType::int32;
    case QAudioFormat::Float: return wav::SampleType::float32;
    default: return wav::SampleType::int16;
    }
}

} // namespace

QtAudioPlayer::QtAudioPlayer(QObject *parent) : AudioPlayer(parent)
{
    // Paced by the device's consumption, not by the program's notion of time: a real timer.
    m_feedTimer.setTimerType(Qt::PreciseTimer);
    m_feedTimer.setInterval(kFeedIntervalMs);
    connect(&m_feedTimer, &QTimer::timeout, this, &QtAudioPlayer::feed);
}

QtAudioPlayer::~QtAudioPlayer()
{
    m_feedTimer.stop();
    if (m_sink) {
        m_sink->disconnect(this);
        m_sink->stop();
        m_sink.reset();
    }
}

QCoro::Task<> QtAudioPlayer::setReleaseModeStop()
{
    // Plays never loop here; the flag only records what was asked.
    m_releaseModeStop = true;
    // Called once at start-up: connect to the sound server now so the first alarm is not late
    // (the first connection costs tens of milliseconds). Without a device, play() will say so.
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (!device.isNull() && !m_playing) {
        useDevice(device);
        // The first stream of a process is the slow one; open and close it while silent.
        if (m_sink->start())
            m_sink->stop();
    }
    co_return;
}

QCoro::Task<> QtAudioPlayer::setAudioContext(AudioContext context)
{
    // Routing matters on phones only; the desktop keeps it for completeness.
    m_context = context;
    co_return;
}

QCoro::Task<> QtAudioPlayer::setVolume(double volume)
{
    m_volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0;
    if (m_sink)
        m_sink->setVolume(m_volume);
    co_return;
}

QCoro::Task<> QtAudioPlayer::play(AudioSource source, double volume)
{
    wav::Pcm pcm = wav::load(source);

    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        throw AudioError("no audio output device");

    halt();
    useDevice(device);

    m_volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0;
    m_sink->setVolume(m_volume);
    m_source = std::move(source);
    m_wav = std::move(pcm);

    // Room for a busy event loop: a ~150 ms buffer runs dry when a feed is late and the sound
    // stutters; stop() discards whatever is queued, so depth costs nothing there. A short sound
    // gets a buffer of its own length, so the server's pre-buffer never holds it back.
    const qint64 soundFrames = wav::framesIn(m_wav, m_pcmFormat);
    const qint64 soundUs = soundFrames * 1'000'000 / m_format.sampleRate();
    m_sink->setBufferSize(
        qsizetype(m_format.bytesForDuration(std::clamp(soundUs, kMinBufferUs, kMaxBufferUs))));

    m_io = m_sink->start();
    if (!m_io || m_sink->error() == QAudio::OpenError || m_sink->error() == QAudio::FatalError) {
        m_io = nullptr;
        throw AudioError("could not open the audio output");
    }
    const int bytesPerFrame = m_format.bytesPerFrame();
    const qint64 bufferFrames = std::max<qint64>(0, m_sink->bufferSize() / bytesPerFrame);
    // A sound shorter than the smallest buffer the server grants is padded with silence:
    // PulseAudio only starts a stream once its pre-buffer is full.
    m_totalFrames = std::max(soundFrames, bufferFrames);
    m_framesWritten = 0;
    m_pending.clear();
    m_durationMs = m_totalFrames * 1000 / m_format.sampleRate();
    m_drainLimitMs = bufferFrames * 1000 / m_format.sampleRate() + kDrainGraceMs;
    m_playing = true;
    m_sincePlay.start();
    m_sinceLastWrite.start();

    // Write what the sink takes right away: the sound starts ~2 ms after start() instead of
    // waiting ~20 ms for the sink's first pull.
    feed();
    if (m_framesWritten > 0)
        Q_EMIT firstBytesWritten(m_framesWritten * bytesPerFrame - m_pending.size());
    if (m_playing)
        m_feedTimer.start();
    co_return;
}

QCoro::Task<> QtAudioPlayer::stop()
{
    halt();
    co_return;
}

void QtAudioPlayer::useDevice(const QAudioDevice &device)
{
    if (m_sink && device.id() == m_deviceId)
        return;
    if (m_sink) {
        m_sink->disconnect(this);
        m_sink.reset();
    }
    // One sink in the device's own format for the player's life: no re-opening per sound, and
    // the sound server never has to resample.
    m_format = device.preferredFormat();
    if (m_format.sampleRate() <= 0 || m_format.channelCount() <= 0
        || m_format.sampleFormat() == QAudioFormat::Unknown) {
        m_format.setSampleRate(48000);
        m_format.setChannelCount(2);
        m_format.setSampleFormat(QAudioFormat::Int16);
    }
    m_pcmFormat = {m_format.sampleRate(), m_format.channelCount(), sampleTypeOf(m_format.sampleFormat())};
    m_sink = std::make_unique<QAudioSink>(device, m_format);
    m_deviceId = device.id();
    connect(m_sink.get(), &QAudioSink::stateChanged, this, &QtAudioPlayer::checkDrained);
}

void QtAudioPlayer::feed()
{
    if (!m_playing || !m_io)
        return;
    const int bytesPerFrame = m_format.bytesPerFrame();
    qint64 room = m_sink->bytesFree();
    while (room > 0) {
        if (m_pending.isEmpty()) {
            const qint64 frames = std::min(room / bytesPerFrame, m_totalFrames - m_framesWritten);
            if (frames <= 0)
                break;
            m_pending.resize(qsizetype(frames * bytesPerFrame));
            wav::renderFrames(m_wav, m_pcmFormat, m_framesWritten, frames, m_pending.data());
            m_framesWritten += frames;
        }
        const qint64 written = m_io->write(m_pending);
        if (written <= 0)
            break;
        m_pending.remove(0, qsizetype(written));
        room -= written;
        m_sinceLastWrite.start();
    }
    checkDrained();
}

void QtAudioPlayer::checkDrained()
{
    if (!m_playing)
        return;
    // Stopped without our asking (the sound server went away): the play is lost, not finished.
    if (m_sink->state() == QAudio::StoppedState) {
        diag::line(QStringLiteral("audio output stopped mid-play (error %1)").arg(int(m_sink->error())));
        halt();
        return;
    }
    if (m_framesWritten < m_totalFrames || !m_pending.isEmpty())
        return;
    // A stale idle report of the previous stream, or a back-end that is idle until it starts,
    // must not end a play before it could have sounded.
    if (m_sincePlay.elapsed() < m_durationMs)
        return;
    if (m_sink->state() != QAudio::IdleState && m_sinceLastWrite.elapsed() < m_drainLimitMs)
        return;
    halt();
    Q_EMIT completed();
}

void QtAudioPlayer::halt()
{
    m_feedTimer.stop();
    m_playing = false;
    m_pending.clear();
    m_io = nullptr;
    if (m_sink && m_sink->state() != QAudio::StoppedState)
        m_sink->stop();
}
