#!/usr/bin/env python3
"""Makes the default alarm chime, app/assets/sounds/chime.wav.

Three struck-bell notes climbing a major triad (G5, B5, D6), each a fundamental with a few
inharmonic partials that die away faster than it does, the way a small bell rings. The whole
sound is 1.2 s, 44100 Hz, mono, 16-bit PCM, peaking at -3 dBFS, and ends in true silence so
that back-to-back plays never click.

Standard library only; the output is the same byte for byte on every run.
Usage: python3 tools/chimegen/chimegen.py [output.wav]
"""
import math
import os
import struct
import sys

RATE = 44100
LENGTH_S = 1.2
PEAK = 0.708  # -3 dBFS

# (start s, fundamental Hz, loudness)
NOTES = [(0.00, 783.99, 0.80), (0.16, 987.77, 0.85), (0.32, 1174.66, 1.00)]

# (ratio to the fundamental, relative level, decay time constant s): a small bell's spectrum,
# with the hum a little below the strike note and the upper partials gone first.
PARTIALS = [
    (0.50, 0.10, 0.60),
    (1.00, 1.00, 0.42),
    (2.00, 0.35, 0.22),
    (2.76, 0.20, 0.12),
    (5.40, 0.08, 0.05),
]
ATTACK_S = 0.003  # soft mallet: no click at the strike
TAIL_FADE_S = 0.15  # the last stretch fades to exact zero


def render():
    n = int(LENGTH_S * RATE)
    out = [0.0] * n
    for start, freq, loud in NOTES:
        first = int(round(start * RATE))
        for i in range(first, n):
            t = (i - first) / RATE
            attack = min(1.0, t / ATTACK_S)
            s = 0.0
            for ratio, level, tau in PARTIALS:
                s += level * math.exp(-t / tau) * math.sin(2 * math.pi * freq * ratio * t)
            out[i] += loud * attack * s
    fade = int(TAIL_FADE_S * RATE)
    for k in range(fade):
        out[n - fade + k] *= (1 - (k + 1) / fade) ** 2
    scale = PEAK / max(abs(x) for x in out)
    return [max(-32768, min(32767, int(round(x * scale * 32767)))) for x in out]


def wav_bytes(samples):
    data = struct.pack("<%dh" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
            + b"fmt " + struct.pack("<I", 16) + fmt
            + b"data" + struct.pack("<I", len(data)) + data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "app", "assets", "sounds", "chime.wav")
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(default)
    with open(path, "wb") as f:
        f.write(wav_bytes(render()))
    print(path)


if __name__ == "__main__":
    main()
