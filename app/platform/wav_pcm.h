#pragma once

#include <QByteArray>
#include <QString>

#include "platform/audio_player.h"

// WAV reading and sample conversion shared by the sound outputs, free of any audio API: a
// player decodes once, then renders the frames its device takes, a chunk at a time.
namespace wav {

// A decoded WAV: interleaved little-endian 16-bit samples at `dataOffset` inside `file` (shared
// with the caller's buffer, not copied).
struct Pcm {
    QByteArray file;
    qsizetype dataOffset = 0;
    qint64 frames = 0;
    int sampleRate = 0;
    int channels = 0;
};

enum class SampleType { uint8, int16, int32, float32 };

// What a device takes: interleaved little-endian samples.
struct Format {
    int sampleRate = 48000;
    int channels = 2;
    SampleType sampleType = SampleType::int16;

    int bytesPerSample() const
    {
        return sampleType == SampleType::uint8 ? 1 : sampleType == SampleType::int16 ? 2 : 4;
    }
    int bytesPerFrame() const { return bytesPerSample() * channels; }
};

// Throws AudioError for anything that is not a playable 16-bit PCM WAV.
Pcm decode(QByteArray file);
// The bytes of an asset under ":/assets/"; throws AudioError if it is missing or unreadable.
QByteArray loadAsset(const QString &relativePath);
// The source's file, decoded: an asset, or bytes in memory of a WAV MIME type. Throws
// AudioError with a text fit for the user.
Pcm load(const AudioSource &source);

// How many frames `pcm` lasts in `format`.
qint64 framesIn(const Pcm &pcm, const Format &format);
// Writes output frames [first, first + count) of `pcm` converted to `format` (rate by linear
// interpolation, channels mixed or spread, sample type), each sample scaled by `gain`; frames
// past the end are silence.
void renderFrames(const Pcm &pcm, const Format &format, qint64 first, qint64 count, char *out,
                  double gain = 1.0);

} // namespace wav
