#include "platform/qt_audio_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QAudioDevice>
#include <QAudioSink>
#include <QFile>
#include <QMediaDevices>
#include <QtEndian>

#include "platform/diagnostics.h"

namespace {

constexpr int kFeedIntervalMs = 10;
constexpr qint64 kMinBufferUs = 20'000;
constexpr qint64 kMaxBufferUs = 400'000;
// How long a sink may sit on its last data without reporting idle before the play counts as
// ended anyway (some back-ends never report it).
constexpr qint64 kDrainGraceMs = 500;

quint16 u16(const char *p) { return qFromLittleEndian<quint16>(p); }
quint32 u32(const char *p) { return qFromLittleEndian<quint32>(p); }

bool isWavMime(const QString &mime)
{
    static const QStringList kinds = {QStringLiteral("audio/wav"), QStringLiteral("audio/x-wav"),
                                      QStringLiteral("audio/wave"), QStringLiteral("audio/vnd.wave")};
    return kinds.contains(mime.trimmed().toLower());
}

std::string text(const QString &s) { return s.toStdString(); }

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
    QByteArray file;
    if (source.kind == AudioSource::Kind::asset) {
        file = loadAsset(source.assetPath);
    } else {
        if (!isWavMime(source.mimeType))
            throw AudioError(text(QStringLiteral("unsupported sound type: ") + source.mimeType));
        file = source.bytes;
    }
    Wav wav = decodeWav(std::move(file));

    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        throw AudioError("no audio output device");

    halt();
    useDevice(device);

    m_volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0;
    m_sink->setVolume(m_volume);
    m_source = std::move(source);
    m_wav = std::move(wav);

    // Room for a busy event loop: a ~150 ms buffer runs dry when a feed is late and the sound
    // stutters; stop() discards whatever is queued, so depth costs nothing there. A short sound
    // gets a buffer of its own length, so the server's pre-buffer never holds it back.
    const qint64 soundFrames = framesIn(m_wav, m_format);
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
            renderFrames(m_wav, m_format, m_framesWritten, frames, m_pending.data());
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

QByteArray QtAudioPlayer::loadAsset(const QString &relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/'))
        || relativePath.contains(QLatin1Char('\\')) || relativePath.contains(QLatin1Char(':'))
        || relativePath.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        throw AudioError(text(QStringLiteral("bad sound asset path: ") + relativePath));
    QFile f(QStringLiteral(":/assets/") + relativePath);
    if (!f.exists())
        throw AudioError(text(QStringLiteral("sound asset not found: ") + relativePath));
    if (!f.open(QIODevice::ReadOnly))
        throw AudioError(text(QStringLiteral("cannot read sound asset ") + relativePath + QStringLiteral(": ")
                              + f.errorString()));
    return f.readAll();
}

QtAudioPlayer::Wav QtAudioPlayer::decodeWav(QByteArray file)
{
    const qsizetype size = file.size();
    const char *p = file.constData();
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        throw AudioError("not a WAV file");

    bool haveFormat = false, haveData = false;
    quint16 tag = 0, channels = 0, bits = 0;
    quint32 rate = 0;
    qsizetype dataOffset = 0, dataSize = 0;
    qsizetype pos = 12;
    while (pos + 8 <= size) {
        const char *chunk = p + pos;
        const qint64 chunkSize = u32(chunk + 4);
        const qsizetype body = pos + 8;
        const qsizetype available = std::min<qint64>(chunkSize, size - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
            tag = u16(p + body);
            channels = u16(p + body + 2);
            rate = u32(p + body + 4);
            bits = u16(p + body + 14);
            // WAVE_FORMAT_EXTENSIBLE names the real encoding in its sub-format GUID.
            if (tag == 0xFFFE && available >= 40)
                tag = u16(p + body + 24);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0 && !haveData) {
            // Recorders that were cut off leave a size past the end: take what is there.
            haveData = true;
            dataOffset = body;
            dataSize = available;
        }
        pos = body + chunkSize + (chunkSize & 1);
    }

    if (!haveFormat)
        throw AudioError("WAV file has no format chunk");
    if (tag != 1)
        throw AudioError(text(QStringLiteral("unsupported WAV encoding %1 (need PCM)").arg(tag)));
    if (bits != 16)
        throw AudioError(text(QStringLiteral("unsupported WAV sample size %1 bits (need 16)").arg(bits)));
    if (channels != 1 && channels != 2)
        throw AudioError(text(QStringLiteral("unsupported WAV channel count %1").arg(channels)));
    if (rate < 1000 || rate > 384000)
        throw AudioError(text(QStringLiteral("unsupported WAV sample rate %1").arg(rate)));
    if (!haveData)
        throw AudioError("WAV file has no data chunk");

    Wav wav;
    wav.file = std::move(file);
    wav.dataOffset = dataOffset;
    wav.channels = channels;
    wav.sampleRate = int(rate);
    wav.frames = dataSize / (2 * channels);
    return wav;
}

qint64 QtAudioPlayer::framesIn(const Wav &wav, const QAudioFormat &format)
{
    if (wav.sampleRate <= 0)
        return 0;
    return (wav.frames * format.sampleRate() + wav.sampleRate - 1) / wav.sampleRate;
}

void QtAudioPlayer::renderFrames(const Wav &wav, const QAudioFormat &format, qint64 first,
                                 qint64 count, char *out)
{
    const int outChannels = format.channelCount();
    const int bytesPerSample = format.bytesPerSample();
    const QAudioFormat::SampleFormat type = format.sampleFormat();
    const char *data = wav.file.constData() + wav.dataOffset;
    const double step = double(wav.sampleRate) / format.sampleRate();
    const bool sameRate = wav.sampleRate == format.sampleRate();

    auto sample = [&](qint64 frame, int channel) -> double {
        return qFromLittleEndian<qint16>(data + 2 * (frame * wav.channels + channel));
    };
    // The source value of one channel at a fractional source frame.
    auto at = [&](qint64 frame, double frac, int channel) -> double {
        const double a = sample(frame, channel);
        if (frac == 0 || frame + 1 >= wav.frames)
            return a;
        return a + (sample(frame + 1, channel) - a) * frac;
    };

    for (qint64 k = 0; k < count; ++k) {
        const qint64 outFrame = first + k;
        qint64 frame;
        double frac = 0;
        if (sameRate) {
            frame = outFrame;
        } else {
            const double pos = double(outFrame) * step;
            frame = qint64(pos);
            frac = pos - double(frame);
        }
        const bool inside = frame < wav.frames;
        for (int c = 0; c < outChannels; ++c) {
            double v = 0;
            if (inside) {
                if (wav.channels == 1)
                    v = at(frame, frac, 0);
                else if (outChannels == 1)
                    v = (at(frame, frac, 0) + at(frame, frac, 1)) / 2;
                else if (c < 2)
                    v = at(frame, frac, c);
            }
            char *dst = out + (k * outChannels + c) * bytesPerSample;
            switch (type) {
            case QAudioFormat::UInt8: {
                const quint8 s = quint8(std::clamp(std::lround(v / 256) + 128, 0L, 255L));
                std::memcpy(dst, &s, 1);
                break;
            }
            case QAudioFormat::Int16: {
                const qint16 s = qint16(std::clamp(std::lround(v), -32768L, 32767L));
                std::memcpy(dst, &s, 2);
                break;
            }
            case QAudioFormat::Int32: {
                const qint32 s = qint32(std::clamp<long long>(std::llround(v * 65536), INT32_MIN,
                                                              INT32_MAX));
                std::memcpy(dst, &s, 4);
                break;
            }
            case QAudioFormat::Float: {
                const float s = float(v / 32768.0);
                std::memcpy(dst, &s, 4);
                break;
            }
            default:
                std::memset(dst, 0, size_t(bytesPerSample));
            }
        }
    }
}
