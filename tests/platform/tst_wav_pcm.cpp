/*
 * Tests the WAV reader and frame renderer by building RIFF files byte by byte with small helpers,
 * so each unusual or malformed layout can be produced exactly. decodeWav rows pair a file with
 * either the expected rate, channel count and frame count or the exact error text. renderFrames
 * rows decode a tiny clip, render it into a target format and compare every output sample.
 * framesIn rows check how many output frames cover a source, then render a constant sound to show
 * that all of those frames carry sound.
 */
#include <cmath>

#include <QtEndian>
#include <QtTest>

#include "platform/wav_pcm.h"
#include "services/tone_synth.h"

Q_DECLARE_METATYPE(wav::SampleType)

namespace {

// Writes v as two little-endian bytes, the byte order of every RIFF integer; le32 below does the
// same with four.
QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// Builds one RIFF chunk from a 4-byte id, a 32-bit size and the body, plus a pad byte when the
// body length is odd. claimedSize replaces only the size field, so rows can lie about the length
// while padding still follows the real body: chunk("LIST", "abc") is 4 + 4 + 3 + 1 = 12 bytes.
QByteArray chunk(const char *id, const QByteArray &body, qint64 claimedSize = -1)
{
    QByteArray c = QByteArray(id, 4) + le32(quint32(claimedSize < 0 ? body.size() : claimedSize)) + body;
    if (body.size() % 2)
        c += '\0';
    return c;
}

// Lays out the 16-byte format body: tag, channels, rate, byte rate, block align and bits. For
// 22050 Hz mono 16-bit, the byte rate is 22050 * 1 * 16 / 8 = 44100 and the block align is 2.
QByteArray fmtBody(quint16 tag, quint16 channels, quint32 rate, quint16 bits)
{
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8)
        + le16(quint16(channels * bits / 8)) + le16(bits);
}

// The RIFF size counts the "WAVE" tag plus all chunks, but not the 8-byte RIFF header itself.
QByteArray riff(const QByteArray &chunks)
{
    return "RIFF" + le32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

// Packs 16-bit samples back to back; {1, 2, 3, 4} is 8 bytes, which is 4 mono frames or 2 stereo
// frames.
QByteArray pcm(std::initializer_list<qint16> samples)
{
    QByteArray b;
    for (qint16 s : samples)
        b += le16(quint16(s));
    return b;
}

} // namespace

class TstWavPcm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodeWav_data();
    void decodeWav();
    void renderFrames_data();
    void renderFrames();
    void framesInCoversTheSound_data();
    void framesInCoversTheSound();
    void chimeIsBundled();
};

void TstWavPcm::decodeWav_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<qint64>("frames");
    // An empty error means the row must decode; otherwise it must throw AudioError with exactly
    // this text, and the numeric columns are not checked.
    QTest::addColumn<QString>("error");

    const QByteArray fmtMono = chunk("fmt ", fmtBody(1, 1, 22050, 16));
    const QByteArray fmtStereo = chunk("fmt ", fmtBody(1, 2, 44100, 16));
    const QByteArray four = pcm({1, 2, 3, 4});
    // 2205 frames is a tenth of a second at 22050 Hz.
    QTest::newRow("rendered tones") << renderTones({{440, 100}}) << 22050 << 1 << qint64(2205) << "";
    // The 3-byte LIST body is padded to 4, so the data chunk is found only if that pad byte is
    // skipped; decodeWav then checks that dataOffset lands on the first sample.
    QTest::newRow("stereo after an odd-sized extra chunk")
        << riff(fmtStereo + chunk("LIST", "abc") + chunk("data", four)) << 44100 << 2 << qint64(2)
        << "";
    // Extensible layout: the base fields with tag 0xFFFE, a 22-byte extension size, valid bits, a
    // channel mask, then a 16-byte sub-format.
    QByteArray extensible = fmtBody(0xFFFE, 2, 48000, 16) + le16(22) + le16(16) + le32(3)
        + QByteArray::fromHex("0100000000001000800000aa00389b71");
    QTest::newRow("extensible PCM") << riff(chunk("fmt ", extensible) + chunk("data", four)) << 48000
                                    << 2 << qint64(2) << "";
    // The size field claims 1000 bytes but only 8 follow, and the frame count comes from the bytes
    // actually present.
    QTest::newRow("data cut short by a recorder")
        << riff(fmtMono + chunk("data", four, 1000)) << 22050 << 1 << qint64(4) << "";
    QTest::newRow("no sound at all") << riff(fmtMono + chunk("data", {})) << 22050 << 1 << qint64(0)
                                     << "";
    // Five bytes hold two whole 16-bit samples, and the fifth byte is dropped.
    QTest::newRow("odd byte count drops the partial sample")
        << riff(fmtMono + chunk("data", four.left(5))) << 22050 << 1 << qint64(2) << "";
    // Six bytes with a 4-byte stereo frame give one frame.
    QTest::newRow("stereo drops the partial frame")
        << riff(fmtStereo + chunk("data", four.left(6))) << 44100 << 2 << qint64(1) << "";
    // A size of 0xFFFFFFFF is cut down to the 8 bytes in the file, as in the short-data row.
    QTest::newRow("data size of 4 GiB in a small file")
        << riff(fmtMono + chunk("data", four, 0xFFFFFFFF)) << 22050 << 1 << qint64(4) << "";
    // Chunk order does not matter: the format may follow the data.
    QTest::newRow("format after data") << riff(chunk("data", four) + fmtMono) << 22050 << 1 << qint64(4)
                                       << "";
    // Only the first data chunk counts, so the result is 4 frames, not 6.
    QTest::newRow("a second data chunk is ignored")
        << riff(fmtMono + chunk("data", four) + chunk("data", pcm({5, 6}))) << 22050 << 1 << qint64(4)
        << "";

    QTest::newRow("empty") << QByteArray() << 0 << 0 << qint64(0) << "not a WAV file";
    QTest::newRow("not RIFF") << QByteArray("ID3\x03 some mp3 bytes") << 0 << 0 << qint64(0)
                              << "not a WAV file";
    // 11 bytes, one short of the 12-byte RIFF, size and WAVE header.
    QTest::newRow("RIFF header cut short") << QByteArray("RIFF\x04\0\0\0WAV", 11) << 0 << 0
                                           << qint64(0) << "not a WAV file";
    QTest::newRow("RIFF of another kind") << QByteArray("RIFF\x04\0\0\0AVI ", 12) << 0 << 0
                                          << qint64(0) << "not a WAV file";
    // 12 header bytes, the 8-byte chunk header and 10 of the 16 format bytes: an incomplete format
    // chunk counts as none.
    QTest::newRow("file cut inside the format chunk")
        << riff(fmtMono).left(12 + 8 + 10) << 0 << 0 << qint64(0) << "WAV file has no format chunk";
    // The A-law row below is also 8-bit yet reports its encoding, so the encoding is checked
    // before the sample size; the float row shows the same with 32 bits.
    QTest::newRow("8-bit") << riff(chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("data", four)) << 0
                           << 0 << qint64(0) << "unsupported WAV sample size 8 bits (need 16)";
    QTest::newRow("float") << riff(chunk("fmt ", fmtBody(3, 1, 8000, 32)) + chunk("data", four)) << 0
                           << 0 << qint64(0) << "unsupported WAV encoding 3 (need PCM)";
    QTest::newRow("A-law") << riff(chunk("fmt ", fmtBody(6, 1, 8000, 8)) + chunk("data", four)) << 0
                           << 0 << qint64(0) << "unsupported WAV encoding 6 (need PCM)";
    // With tag 0xFFFE, the error names encoding 3 rather than the tag, so the encoding is read
    // from the extension.
    QByteArray extensibleFloat = fmtBody(0xFFFE, 2, 48000, 32) + le16(22) + le16(32) + le32(3)
        + QByteArray::fromHex("0300000000001000800000aa00389b71");
    QTest::newRow("extensible float") << riff(chunk("fmt ", extensibleFloat) + chunk("data", four)) << 0
                                      << 0 << qint64(0) << "unsupported WAV encoding 3 (need PCM)";
    // Channel counts 0, 3 and 6 are rejected with the count in the message, while the success rows
    // use 1 and 2.
    QTest::newRow("no channels") << riff(chunk("fmt ", fmtBody(1, 0, 8000, 16)) + chunk("data", four))
                                 << 0 << 0 << qint64(0) << "unsupported WAV channel count 0";
    QTest::newRow("3 channels") << riff(chunk("fmt ", fmtBody(1, 3, 8000, 16)) + chunk("data", four))
                                << 0 << 0 << qint64(0) << "unsupported WAV channel count 3";
    QTest::newRow("6 channels") << riff(chunk("fmt ", fmtBody(1, 6, 8000, 16)) + chunk("data", four))
                                << 0 << 0 << qint64(0) << "unsupported WAV channel count 6";
    QTest::newRow("zero rate") << riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", four)) << 0
                               << 0 << qint64(0) << "unsupported WAV sample rate 0";
    // Rates above 384 kHz are rejected, as is 0.
    QTest::newRow("rate above 384 kHz")
        << riff(chunk("fmt ", fmtBody(1, 1, 400000, 16)) + chunk("data", four)) << 0 << 0 << qint64(0)
        << "unsupported WAV sample rate 400000";
    QTest::newRow("no data") << riff(fmtMono) << 0 << 0 << qint64(0) << "WAV file has no data chunk";
    QTest::newRow("no format") << riff(chunk("data", four)) << 0 << 0 << qint64(0)
                               << "WAV file has no format chunk";
    // The format chunk claims far more bytes than follow, yet the error is the missing data chunk:
    // the format is still read, and the scan ends at the file's end.
    QTest::newRow("chunk size past the end") << riff(chunk("fmt ", fmtBody(1, 1, 8000, 16), 0xFFFFFFF0))
                                             << 0 << 0 << qint64(0) << "WAV file has no data chunk";
}

void TstWavPcm::decodeWav()
{
    QFETCH(QByteArray, file);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(qint64, frames);
    QFETCH(QString, error);
    // A decode that should fail but succeeds trips the QVERIFY2. A throw on a row with an empty
    // error fails the message comparison against the empty string.
    try {
        const wav::Pcm wav = wav::decode(file);
        QVERIFY2(error.isEmpty(), "decoded a file that should fail");
        QCOMPARE(wav.sampleRate, rate);
        QCOMPARE(wav.channels, channels);
        QCOMPARE(wav.frames, frames);
        // Only the two-frame stereo rows (odd LIST and extensible) reach this. The fourth sample,
        // 6 bytes past dataOffset, must be 4, which proves dataOffset points at the first sample.
        if (frames > 0 && channels == 2 && frames == 2)
            QCOMPARE(qFromLittleEndian<qint16>(wav.file.constData() + wav.dataOffset + 6), qint16(4));
    } catch (const AudioError &e) {
        QCOMPARE(QString::fromStdString(e.what()), error);
    }
}

void TstWavPcm::renderFrames_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<wav::SampleType>("type");
    QTest::addColumn<double>("gain");
    QTest::addColumn<QList<double>>("expected"); // interleaved, in the output's own units

    // Zero, half scale, negative half scale and the positive maximum, so conversions read off
    // directly; for example, 16384 / 32768 = 0.5 in float.
    const QByteArray mono = riff(chunk("fmt ", fmtBody(1, 1, 22050, 16))
                                 + chunk("data", pcm({0, 16384, -16384, 32767})));
    // Two stereo frames, (1000, 3000) and (-200, 200).
    const QByteArray stereo = riff(chunk("fmt ", fmtBody(1, 2, 22050, 16))
                                   + chunk("data", pcm({1000, 3000, -200, 200})));
    using L = QList<double>;
    // Six frames are requested from a four-frame source, so the last two lie past the end and are
    // zero.
    QTest::newRow("same format is a copy, then silence")
        << mono << 22050 << 1 << wav::SampleType::int16 << 1.0 << L{0, 16384, -16384, 32767, 0, 0};
    // At twice the rate, output frame i reads source position i / 2, and odd frames are midpoints.
    // For example, (0 + 16384) / 2 = 8192 and (-16384 + 32767) / 2 = 8191.5, which the 0.5
    // tolerance accepts; each mono value goes to both channels.
    QTest::newRow("doubled rate interpolates, mono spreads to stereo")
        << mono << 44100 << 2 << wav::SampleType::int16 << 1.0
        << L{0, 0, 8192, 8192, 16384, 16384, 0, 0, -16384, -16384, 8191.5, 8191.5};
    QTest::newRow("float") << mono << 22050 << 1 << wav::SampleType::float32 << 1.0 << L{0, 0.5, -0.5, 32767 / 32768.0};
    // int32 is the 16-bit value times 65536.
    QTest::newRow("32-bit") << mono << 22050 << 1 << wav::SampleType::int32 << 1.0
                            << L{0, 16384 * 65536.0, -16384 * 65536.0, 32767 * 65536.0};
    // Unsigned 8-bit is the top byte plus 128: 16384 / 256 + 128 = 192, -16384 gives 64 and 32767
    // gives 255.
    QTest::newRow("unsigned 8-bit") << mono << 22050 << 1 << wav::SampleType::uint8 << 1.0 << L{128, 192, 64, 255};
    // Channels are averaged: (1000 + 3000) / 2 = 2000 and (-200 + 200) / 2 = 0; the third frame is
    // past the end.
    QTest::newRow("stereo mixed to mono") << stereo << 22050 << 1 << wav::SampleType::int16 << 1.0 << L{2000, 0, 0};
    // Extra output channels are filled with zero, not copies.
    QTest::newRow("stereo to 4 channels") << stereo << 22050 << 4 << wav::SampleType::int16 << 1.0
                                          << L{1000, 3000, 0, 0, -200, 200, 0, 0};
    // Frame 1 is the midpoint of the two source frames: (1000 - 200) / 2 = 400 and (3000 + 200) /
    // 2 = 1600. Frame 3, half past the last source frame, holds (-200, 200), and frame 4 is past
    // the end.
    QTest::newRow("stereo at doubled rate") << stereo << 44100 << 2 << wav::SampleType::int16 << 1.0
                                            << L{1000, 3000, 400, 1600, -200, 200, -200, 200, 0, 0};
    // At half the rate, output frame i reads source frame 2i: frames 0 and 2, then position 4,
    // which is past the end.
    QTest::newRow("halved rate skips frames") << mono << 11025 << 1 << wav::SampleType::int16 << 1.0
                                              << L{0, -16384, 0};
    // 32767 * 0.5 = 16383.5, which is within tolerance of 16384.
    QTest::newRow("half volume") << mono << 22050 << 1 << wav::SampleType::int16 << 0.5
                                 << L{0, 8192, -8192, 16384};
    QTest::newRow("half volume in float") << mono << 22050 << 1 << wav::SampleType::float32 << 0.5
                                          << L{0, 0.25, -0.25, 32767 / 65536.0};
    QTest::newRow("volume 0 is silence") << stereo << 44100 << 2 << wav::SampleType::int16 << 0.0
                                         << L{0, 0, 0, 0, 0, 0};
}

void TstWavPcm::renderFrames()
{
    QFETCH(QByteArray, file);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(wav::SampleType, type);
    QFETCH(double, gain);
    QFETCH(QList<double>, expected);

    const wav::Format format{rate, channels, type};
    const wav::Pcm wav = wav::decode(file);
    // Rows list whole frames, so the expected count divides evenly by channels.
    const qint64 frames = expected.size() / channels;
    // Prefilled with 0x55, so any byte renderFrames leaves unwritten shows up as a wrong sample.
    QByteArray out(qsizetype(frames * format.bytesPerFrame()), '\x55');
    wav::renderFrames(wav, format, 0, frames, out.data(), gain);

    for (int i = 0; i < expected.size(); ++i) {
        const char *p = out.constData() + i * format.bytesPerSample();
        double got = 0;
        switch (type) {
        case wav::SampleType::uint8: got = quint8(*p); break;
        case wav::SampleType::int16: got = qFromLittleEndian<qint16>(p); break;
        case wav::SampleType::int32: got = qFromLittleEndian<qint32>(p); break;
        case wav::SampleType::float32: got = qFromLittleEndian<float>(p); break;
        }
        // The tolerance is 0.5 plus a millionth of the expected value, which covers rounding to
        // integers and float precision.
        QVERIFY2(std::abs(got - expected[i]) <= std::abs(expected[i]) * 1e-6 + 0.5,
                 qPrintable(QStringLiteral("sample %1: %2, want %3").arg(i).arg(got).arg(expected[i])));
    }
    // A chunk that starts later lines up with the whole.
    if (frames > 2) {
        QByteArray tail(qsizetype((frames - 2) * format.bytesPerFrame()), '\0');
        wav::renderFrames(wav, format, 2, frames - 2, tail.data(), gain);
        QCOMPARE(tail, out.mid(2 * format.bytesPerFrame()));
    }
}

void TstWavPcm::framesInCoversTheSound_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<qint64>("frames");
    QTest::addColumn<int>("outRate");
    QTest::addColumn<qint64>("outFrames");
    QTest::newRow("same rate") << 22050 << qint64(2205) << 22050 << qint64(2205);
    // 2205 * 48000 / 22050 is exactly 4800.
    QTest::newRow("22.05 to 48 kHz") << 22050 << qint64(2205) << 48000 << qint64(4800);
    // 1 * 48000 / 44100 is about 1.09, rounded up to 2; the down row rounds up the same way, 5 *
    // 22050 / 48000 ≈ 2.3 giving 3.
    QTest::newRow("one frame up") << 44100 << qint64(1) << 48000 << qint64(2);
    // 3 * 44100 / 8000 = 16.54, which rounds up to 17.
    QTest::newRow("a part frame rounds up") << 8000 << qint64(3) << 44100 << qint64(17);
    QTest::newRow("down") << 48000 << qint64(5) << 22050 << qint64(3);
    QTest::newRow("nothing") << 22050 << qint64(0) << 48000 << qint64(0);
    // 26,460,000 source frames times 48000 is about 1.27e12, far beyond the 32-bit range.
    QTest::newRow("ten minutes, no overflow") << 44100 << qint64(44100) * 600 << 48000 << qint64(48000) * 600;
}

// framesIn() is the least output that reaches the source's end, and all of it is sound.
void TstWavPcm::framesInCoversTheSound()
{
    QFETCH(int, rate);
    QFETCH(qint64, frames);
    QFETCH(int, outRate);
    QFETCH(qint64, outFrames);
    const wav::Format format{outRate, 1, wav::SampleType::int16};
    // A Pcm built by hand, whose file below holds raw samples with no header.
    wav::Pcm sound;
    sound.sampleRate = rate;
    sound.channels = 1;
    sound.frames = frames;
    QCOMPARE(wav::framesIn(sound, format), outFrames);
    // The rendering check is skipped for the ten-minute row, whose sound would be millions of
    // samples.
    if (frames > 100000)
        return;

    // A constant sound: a frame rendered from inside it has the value, one past it is 0.
    for (qint64 i = 0; i < frames; ++i)
        sound.file += pcm({1000});
    // Output is mono int16 to match format, so a QList<qint16> serves as the raw buffer.
    QList<qint16> out(outFrames);
    wav::renderFrames(sound, format, 0, outFrames, reinterpret_cast<char *>(out.data()));
    // Together with the rounded-up counts above, every frame must still be 1000, so none of them
    // lands past the sound.
    for (qint64 i = 0; i < outFrames; ++i)
        QVERIFY2(out[i] == 1000, qPrintable(QStringLiteral("frame %1 of %2 is %3").arg(i).arg(outFrames).arg(out[i])));
}

void TstWavPcm::chimeIsBundled()
{
    // Decodes the bundled chime and expects a mono clip between half a second and three seconds
    // long, measured in frames against its own rate.
    const wav::Pcm wav =
        wav::decode(wav::loadAsset(QStringLiteral("sounds/chime.wav")));
    QCOMPARE(wav.channels, 1);
    QVERIFY(wav.frames > wav.sampleRate / 2);
    QVERIFY(wav.frames < wav.sampleRate * 3);
}

QTEST_GUILESS_MAIN(TstWavPcm)
#include "tst_wav_pcm.moc"
