#pragma once

#include <utility>
#include <vector>

#include <QByteArray>

// Renders a chime's tone list into a complete WAV file (RIFF, mono, 16-bit PCM, 22050 Hz).
// Each tone is {frequency Hz, length ms}; a frequency of 0 or less is a rest, a length of 0 or
// less adds nothing. Every tone starts at phase 0 with 6 ms linear fades at both ends.
//
// Lengths come straight from the hub's JSON and are unbounded there, so the output stops at
// kMaxToneSamples (10 minutes of sound, about 26 MB): anything past that is cut off.
QByteArray renderTones(const std::vector<std::pair<qint64, qint64>> &tones);

inline constexpr int kToneSampleRate = 22050;
inline constexpr qint64 kMaxToneSamples = qint64(kToneSampleRate) * 600;
