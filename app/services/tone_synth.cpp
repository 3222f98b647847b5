#include "services/tone_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double kFadeSeconds = 0.006;
constexpr double kAmplitude = 0.85;

void putU32(char *p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xff);
}

void putU16(char *p, quint16 v)
{
    p[0] = char(v & 0xff);
    p[1] = char(v >> 8);
}

// Sample count of one tone, cut to what is still allowed. Computed in doubles exactly as the
// file format's reference arithmetic does (d × R, halves away from zero), so the byte output
// matches it; the clamp happens before any integer conversion.
qint64 sampleCount(qint64 lengthMs, qint64 room)
{
    if (lengthMs <= 0 || room <= 0)
        return 0;
    const double d = double(lengthMs) / 1000.0;
    const double n = std::round(d * kToneSampleRate);
    return n >= double(room) ? room : qint64(n);
}

} // namespace

QByteArray renderTones(const std::vector<std::pair<qint64, qint64>> &tones)
{
    qint64 total = 0;
    for (const auto &[freq, lengthMs] : tones)
        total += sampleCount(lengthMs, kMaxToneSamples - total);
    const qint64 samples = std::max<qint64>(total, 1);
    const quint32 dataSize = quint32(samples * 2);

    QByteArray out(qsizetype(44 + dataSize), '\0');
    char *p = out.data();
    std::copy_n("RIFF", 4, p);
    putU32(p + 4, 36 + dataSize);
    std::copy_n("WAVEfmt ", 8, p + 8);
    putU32(p + 16, 16);
    putU16(p + 20, 1);
    putU16(p + 22, 1);
    putU32(p + 24, kToneSampleRate);
    putU32(p + 28, kToneSampleRate * 2);
    putU16(p + 32, 2);
    putU16(p + 34, 16);
    std::copy_n("data", 4, p + 36);
    putU32(p + 40, dataSize);

    // The lone sample of an empty list, and every rest, are already zero.
    char *w = p + 44;
    qint64 written = 0;
    for (const auto &[freq, lengthMs] : tones) {
        const qint64 n = sampleCount(lengthMs, kMaxToneSamples - written);
        if (n == 0)
            continue;
        if (freq > 0) {
            const double d = double(lengthMs) / 1000.0;
            const double f = double(freq);
            for (qint64 i = 0; i < n; ++i) {
                const double t = double(i) / kToneSampleRate;
                const double e =
                    std::clamp(std::min({1.0, t / kFadeSeconds, (d - t) / kFadeSeconds}), 0.0, 1.0);
                const double s = std::sin(2 * std::numbers::pi * f * t) * e * kAmplitude;
                const double v = std::clamp(std::round(s * 32767), -32768.0, 32767.0);
                putU16(w + 2 * i, quint16(qint16(v)));
            }
        }
        w += 2 * n;
        written += n;
    }
    return out;
}
