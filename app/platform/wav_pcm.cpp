/*
 * Reads 16-bit PCM WAV files and converts their samples into whatever a sound device takes. load()
 * gets the bytes from an asset or from memory. decode() walks the RIFF chunks to find the format
 * and the data, checks that they are playable, and keeps the whole file with an offset into it.
 * framesIn() and renderFrames() then size and fill a device's buffers from that Pcm, converting
 * sample rate, channel count and sample type as they go. Every failure is thrown as an AudioError
 * with a readable message.
 */
#include "platform/wav_pcm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <QFile>
#include <QStringList>
#include <QtEndian>

namespace wav {

namespace {

quint16 u16(const char *p) { return qFromLittleEndian<quint16>(p); }
quint32 u32(const char *p) { return qFromLittleEndian<quint32>(p); }

// The comparison is made after trimming and lower-casing, so " Audio/WAV" matches too.
bool isWavMime(const QString &mime)
{
    static const QStringList kinds = {QStringLiteral("audio/wav"), QStringLiteral("audio/x-wav"),
                                      QStringLiteral("audio/wave"), QStringLiteral("audio/vnd.wave")};
    return kinds.contains(mime.trimmed().toLower());
}

std::string text(const QString &s) { return s.toStdString(); }

} // namespace

Pcm decode(QByteArray file)
{
    const qsizetype size = file.size();
    const char *p = file.constData();
    // Twelve bytes hold the RIFF tag, a size and the WAVE tag; the RIFF size field at offset 4 is
    // not read.
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        throw AudioError("not a WAV file");

    bool haveFormat = false, haveData = false;
    quint16 tag = 0, channels = 0, bits = 0;
    quint32 rate = 0;
    qsizetype dataOffset = 0, dataSize = 0;
    qsizetype pos = 12;
    // Each chunk has a 4-byte id and a 4-byte little-endian size, so the walk stops once fewer
    // than 8 bytes remain.
    while (pos + 8 <= size) {
        const char *chunk = p + pos;
        const qint64 chunkSize = u32(chunk + 4);
        const qsizetype body = pos + 8;
        // A size that claims more than is left is cut to the bytes actually present, so the reads
        // below stay inside the file.
        const qsizetype available = std::min<qint64>(chunkSize, size - body);
        // A fmt chunk shorter than 16 bytes is passed over; offsets 0, 2, 4 and 14 of its body
        // hold the encoding tag, channel count, sample rate and bits per sample, and a later fmt
        // chunk overwrites an earlier one.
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
            // Only the first data chunk counts; its offset and clipped length are what playback
            // uses.
            dataOffset = body;
            dataSize = available;
        }
        // Chunks are padded to an even length: a 5-byte chunk at offset 12 puts the next one at 12
        // + 8 + 5 + 1 = 26.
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

    Pcm pcm;
    pcm.file = std::move(file);
    pcm.dataOffset = dataOffset;
    pcm.channels = channels;
    pcm.sampleRate = int(rate);
    // Only whole frames count: 10 bytes of stereo data at 4 bytes a frame give 2 frames, and the
    // spare bytes are dropped.
    pcm.frames = dataSize / (2 * channels);
    return pcm;
}

QByteArray loadAsset(const QString &relativePath)
{
    // Rejects empty, absolute, backslashed, colon-bearing and parent-directory paths, so the name
    // stays under the resource folder.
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

Pcm load(const AudioSource &source)
{
    if (source.kind == AudioSource::Kind::asset)
        return decode(loadAsset(source.assetPath));
    // Bytes in memory must carry a WAV MIME type, while assets are decoded whatever their name.
    if (!isWavMime(source.mimeType))
        throw AudioError(text(QStringLiteral("unsupported sound type: ") + source.mimeType));
    return decode(source.bytes);
}

qint64 framesIn(const Pcm &pcm, const Format &format)
{
    // A Pcm that decode() did not produce has a rate of 0, so it lasts nothing instead of dividing
    // by zero.
    if (pcm.sampleRate <= 0)
        return 0;
    // This rounds up so that a partial last frame still gets one: 3 frames at 44100 Hz into 48000
    // Hz give (144000 + 44099) / 44100 = 4.
    return (pcm.frames * format.sampleRate + pcm.sampleRate - 1) / pcm.sampleRate;
}

void renderFrames(const Pcm &pcm, const Format &format, qint64 first, qint64 count, char *out,
                  double gain)
{
    const int outChannels = format.channels;
    const int bytesPerSample = format.bytesPerSample();
    const char *data = pcm.file.constData() + pcm.dataOffset;
    // The number of source frames each output frame advances: 44100 into 48000 gives 0.91875.
    const double step = double(pcm.sampleRate) / format.sampleRate;
    // With equal rates the floating-point position is skipped, so frame indices stay exact.
    const bool sameRate = pcm.sampleRate == format.sampleRate;

    auto sample = [&](qint64 frame, int channel) -> double {
        return qFromLittleEndian<qint16>(data + 2 * (frame * pcm.channels + channel));
    };
    // The source value of one channel at a fractional source frame.
    auto at = [&](qint64 frame, double frac, int channel) -> double {
        const double a = sample(frame, channel);
        // The last source frame is held rather than blended with a frame past the data.
        if (frac == 0 || frame + 1 >= pcm.frames)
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
            // Output frame 10 at a step of 0.91875 lands at 9.1875, which is frame 9 and 0.1875 of
            // the way to frame 10.
            const double pos = double(outFrame) * step;
            frame = qint64(pos);
            frac = pos - double(frame);
        }
        // Frames past the source's end render as silence, which fills the extra tail frame that
        // framesIn rounds up to.
        const bool inside = frame < pcm.frames;
        for (int c = 0; c < outChannels; ++c) {
            double v = 0;
            if (inside) {
                // Mono goes to every output channel and stereo into mono averages both sides;
                // stereo into more channels fills the first two and leaves the rest silent.
                if (pcm.channels == 1)
                    v = at(frame, frac, 0);
                else if (outChannels == 1)
                    v = (at(frame, frac, 0) + at(frame, frac, 1)) / 2;
                else if (c < 2)
                    v = at(frame, frac, c);
            }
            // Gain is applied before the clamps below, so a gain above 1 saturates at full scale
            // instead of wrapping.
            if (gain != 1.0)
                v *= gain;
            char *dst = out + (k * outChannels + c) * bytesPerSample;
            switch (format.sampleType) {
            case SampleType::uint8: {
                // Source values are 16-bit, so dividing by 256 and adding 128 gives unsigned
                // 8-bit: -32768 becomes 0 and 0 becomes 128.
                const quint8 s = quint8(std::clamp(std::lround(v / 256) + 128, 0L, 255L));
                std::memcpy(dst, &s, 1);
                break;
            }
            case SampleType::int16: {
                const qint16 s = qToLittleEndian(qint16(std::clamp(std::lround(v), -32768L, 32767L)));
                std::memcpy(dst, &s, 2);
                break;
            }
            case SampleType::int32: {
                const qint32 s = qToLittleEndian(
                    qint32(std::clamp<long long>(std::llround(v * 65536), INT32_MIN, INT32_MAX)));
                std::memcpy(dst, &s, 4);
                break;
            }
            case SampleType::float32: {
                // Dividing by 32768 puts an unscaled sample in [-1, 1).
                const float s = float(v / 32768.0);
                qToLittleEndian(s, dst);
                break;
            }
            }
        }
    }
}

} // namespace wav
