/*
 * Tests renderTones, which turns (frequency, length in ms) pairs into a mono 16-bit 22050 Hz WAV
 * byte array. Each test reads header fields and samples straight from the bytes after the fixed
 * 44-byte header. Together they cover exact digests, the fade shape of a 440 Hz tone, rests at
 * frequency 0, very short tones and lengths cut by kMaxToneSamples.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <QCryptographicHash>
#include <QtEndian>
#include <QtTest>

#include "services/tone_synth.h"

using Tones = std::vector<std::pair<qint64, qint64>>;
Q_DECLARE_METATYPE(Tones)

namespace {

// Sample i sits 2 * i bytes past the 44-byte header, little-endian; i must be below the sample
// count.
qint16 sampleAt(const QByteArray &wav, qint64 i)
{
    return qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * i);
}

quint32 u32At(const QByteArray &wav, int offset)
{
    return qFromLittleEndian<quint32>(wav.constData() + offset);
}

// The fade level a 440 Hz sample implies, undoing the sine and the peak amplitude.
double envelopeAt(const QByteArray &wav, qint64 i)
{
    const double t = double(i) / 22050;
    // Divides by the ideal 440 Hz sine at 0.85 of full scale; near a zero crossing the divisor is
    // tiny, so the level is only meaningful away from those.
    return sampleAt(wav, i) / (std::sin(2 * std::numbers::pi * 440 * t) * 0.85 * 32767);
}

} // namespace

class TstToneSynth : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void header_data();
    void header();
    void exactBytes_data();
    void exactBytes();
    void envelopeOf440Hz();
    void restIsSilence();
    void shortToneNeverReachesFullLevel();
    void absurdLengthsAreCut();
};

void TstToneSynth::header_data()
{
    // dataSize is in bytes, two per sample: 100 ms at 22050 Hz is 2205 samples, so 4410 bytes, and
    // 1 ms is 22.05 samples, cut to 22, so 44 bytes. A list that yields no samples, being empty or
    // holding only zero or negative lengths, still gives one zero sample, 2 bytes.
    QTest::addColumn<Tones>("tones");
    QTest::addColumn<quint32>("dataSize");
    QTest::newRow("empty list: one zero sample") << Tones{} << 2u;
    QTest::newRow("only a zero length") << Tones{{440, 0}} << 2u;
    QTest::newRow("negative length adds nothing") << Tones{{523, -20}} << 2u;
    QTest::newRow("440 Hz for 100 ms") << Tones{{440, 100}} << 4410u;
    QTest::newRow("negative length beside a tone") << Tones{{440, 100}, {523, -20}} << 4410u;
    QTest::newRow("1 ms rounds to 22 samples") << Tones{{1000, 1}} << 44u;
}

void TstToneSynth::header()
{
    QFETCH(Tones, tones);
    QFETCH(quint32, dataSize);
    const QByteArray wav = renderTones(tones);
    QCOMPARE(wav.size(), qsizetype(44 + dataSize));
    QCOMPARE(wav.left(4), QByteArray("RIFF"));
    // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus
    // the data.
    QCOMPARE(u32At(wav, 4), 36 + dataSize);
    QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
    // fmt chunk size, PCM, mono, 22050 Hz, 44100 B/s, block 2, 16 bits
    QCOMPARE(wav.mid(16, 20),
             QByteArray::fromHex("10000000" "0100" "0100" "22560000" "44ac0000" "0200" "1000"));
    QCOMPARE(wav.mid(36, 4), QByteArray("data"));
    QCOMPARE(u32At(wav, 40), dataSize);
    if (dataSize == 2)
        QCOMPARE(sampleAt(wav, 0), qint16(0));
}

// Digests from an independent rendering of the same arithmetic; any drift in rounding, phase,
// fades or joins between tones changes them.
void TstToneSynth::exactBytes_data()
{
    QTest::addColumn<Tones>("tones");
    QTest::addColumn<QByteArray>("sha256");
    QTest::newRow("empty")
        << Tones{} << QByteArray("bf3e2006c07d1c47471e4d45e61cb30d7f8f2d8430e0fde95f8c3e6082029a33");
    QTest::newRow("440 Hz 100 ms")
        << Tones{{440, 100}}
        << QByteArray("eac01ff26f02cd43237b617591bcf284ca74f13bb271b88417e29522805f1aae");
    QTest::newRow("mixed tones, rests and odd lengths")
        << Tones{{880, 120}, {0, 300}, {660, 5}, {523, -20}, {1000, 1}, {-5, 10}, {1500, 33}}
        << QByteArray("852f5c2b2ab7a7e508b952030d5e7e2fd56b4bc2e9b774e4be67b2139a02c9dc");
}

void TstToneSynth::exactBytes()
{
    QFETCH(Tones, tones);
    QFETCH(QByteArray, sha256);
    QCOMPARE(QCryptographicHash::hash(renderTones(tones), QCryptographicHash::Sha256).toHex(),
             sha256);
}

void TstToneSynth::envelopeOf440Hz()
{
    const QByteArray wav = renderTones({{440, 100}});
    QCOMPARE(wav.size(), qsizetype(4454));
    QCOMPARE(sampleAt(wav, 0), qint16(0));
    // Known samples of the reference rendering.
    QCOMPARE(sampleAt(wav, 66), qint16(12681));
    QCOMPARE(sampleAt(wav, 133), qint16(-22934));
    QCOMPARE(sampleAt(wav, 2073), qint16(20730));

    const double tolerance = 1e-4; // one step of 16-bit rounding at these levels
    // The level is expected to climb from 0 to one half at sample 66, hold full from sample 133
    // through 2072, and fall to near silence by the last sample, 2204.
    QVERIFY(std::abs(envelopeAt(wav, 66) - 0.5) < 0.01);
    QVERIFY(envelopeAt(wav, 132) < 1 - 0.001);
    QVERIFY(std::abs(envelopeAt(wav, 133) - 1) < tolerance);
    QVERIFY(std::abs(envelopeAt(wav, 2072) - 1) < tolerance);
    QVERIFY(envelopeAt(wav, 2073) < 1 - 0.001);
    QVERIFY(std::abs(sampleAt(wav, 2204)) < 100);
}

void TstToneSynth::restIsSilence()
{
    const QByteArray wav = renderTones({{880, 120}, {0, 300}, {660, 100}});
    // 120 ms at 22050 Hz is 2646 samples, 300 ms is 6615 and the closing 100 ms tone is 2205.
    const qint64 first = 2646, rest = 6615;
    QCOMPARE(wav.size(), qsizetype(44 + 2 * (first + rest + 2205)));
    for (qint64 i = first; i < first + rest; ++i)
        QCOMPARE(sampleAt(wav, i), qint16(0));
    // The tones around it are heard, and the one after the rest starts at phase 0 again.
    QVERIFY(std::abs(sampleAt(wav, first / 2)) > 20000);
    QCOMPARE(sampleAt(wav, first + rest), qint16(0));
    // At 880 Hz a cycle is about 25 samples, so sample 10 lies in the first, positive half.
    QVERIFY(sampleAt(wav, first + rest + 10) > 0); // a quarter cycle in
}

void TstToneSynth::shortToneNeverReachesFullLevel()
{
    const QByteArray wav = renderTones({{660, 5}});
    const qint64 n = (wav.size() - 44) / 2;
    // 5 ms at 22050 Hz is 110.25 samples, cut to 110.
    QCOMPARE(n, qint64(110));
    int peak = 0;
    for (qint64 i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(int(sampleAt(wav, i))));
    QVERIFY2(peak <= 0.42 * 0.85 * 32767, qPrintable(QString::number(peak)));
    QVERIFY(peak > 0.3 * 0.85 * 32767);
}

void TstToneSynth::absurdLengthsAreCut()
{
    const qint64 huge = std::numeric_limits<qint64>::max();
    const QByteArray wav = renderTones({{0, huge}, {440, huge}, {880, 100}});
    // Lengths this large are cut so the whole output holds kMaxToneSamples samples; the first
    // entry is a rest, so even the last kept sample is silent.
    QCOMPARE(wav.size(), qsizetype(44 + 2 * kMaxToneSamples));
    QCOMPARE(u32At(wav, 40), quint32(2 * kMaxToneSamples));
    QCOMPARE(sampleAt(wav, kMaxToneSamples - 1), qint16(0));
    // The most negative length adds nothing, leaving the lone zero sample: 44 + 2 bytes.
    QCOMPARE(renderTones({{440, std::numeric_limits<qint64>::min()}}).size(), qsizetype(46));
}

QTEST_GUILESS_MAIN(TstToneSynth)
#include "tst_tone_synth.moc"
