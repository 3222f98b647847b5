#include <cmath>

#include <QtEndian>
#include <QtTest>

#include "platform/wav_pcm.h"
#include "services/tone_synth.h"

Q_DECLARE_METATYPE(wav::SampleType)

namespace {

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

QByteArray chunk(const char *id, const QByteArray &body, qint64 claimedSize = -1)
{
    QByteArray c = QByteArray(id, 4) + le32(quint32(claimedSize < 0 ? body.size() : claimedSize)) + body;
    if (body.size() % 2)
        c += '\0';
    return c;
}

QByteArray fmtBody(quint16 tag, quint16 channels, quint32 rate, quint16 bits)
{
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8)
        + le16(quint16(channels * bits / 8)) + le16(bits);
}

QByteArray riff(const QByteArray &chunks)
{
    return "RIFF" + le32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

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
    void chimeIsBundled();
};

void TstWavPcm::decodeWav_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<qint64>("frames");
    QTest::addColumn<QString>("error");

    const QByteArray fmtMono = chunk("fmt ", fmtBody(1, 1, 22050, 16));
    const QByteArray fmtStereo = chunk("fmt ", fmtBody(1, 2, 44100, 16));
    const QByteArray four = pcm({1, 2, 3, 4});
    QTest::newRow("rendered tones") << renderTones({{440, 100}}) << 22050 << 1 << qint64(2205) << "";
    QTest::newRow("stereo after an odd-sized extra chunk")
        << riff(fmtStereo + chunk("LIST", "abc") + chunk("data", four)) << 44100 << 2 << qint64(2)
        << "";
    QByteArray extensible = fmtBody(0xFFFE, 2, 48000, 16) + le16(22) + le16(16) + le32(3)
        + QByteArray::fromHex("0100000000001000800000aa00389b71");
    QTest::newRow("extensible PCM") << riff(chunk("fmt ", extensible) + chunk("data", four)) << 48000
                                    << 2 << qint64(2) << "";
    QTest::newRow("data cut short by a recorder")
        << riff(fmtMono + chunk("data", four, 1000)) << 22050 << 1 << qint64(4) << "";
    QTest::newRow("no sound at all") << riff(fmtMono + chunk("data", {})) << 22050 << 1 << qint64(0)
                                     << "";

    QTest::newRow("empty") << QByteArray() << 0 << 0 << qint64(0) << "not a WAV file";
    QTest::newRow("not RIFF") << QByteArray("ID3\x03 some mp3 bytes") << 0 << 0 << qint64(0)
                              << "not a WAV file";
    QTest::newRow("8-bit") << riff(chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("data", four)) << 0
                           << 0 << qint64(0) << "unsupported WAV sample size 8 bits (need 16)";
    QTest::newRow("float") << riff(chunk("fmt ", fmtBody(3, 1, 8000, 32)) + chunk("data", four)) << 0
                           << 0 << qint64(0) << "unsupported WAV encoding 3 (need PCM)";
    QTest::newRow("6 channels") << riff(chunk("fmt ", fmtBody(1, 6, 8000, 16)) + chunk("data", four))
                                << 0 << 0 << qint64(0) << "unsupported WAV channel count 6";
    QTest::newRow("zero rate") << riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", four)) << 0
                               << 0 << qint64(0) << "unsupported WAV sample rate 0";
    QTest::newRow("no data") << riff(fmtMono) << 0 << 0 << qint64(0) << "WAV file has no data chunk";
    QTest::newRow("no format") << riff(chunk("data", four)) << 0 << 0 << qint64(0)
                               << "WAV file has no format chunk";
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
    try {
        const wav::Pcm wav = wav::decode(file);
        QVERIFY2(error.isEmpty(), "decoded a file that should fail");
        QCOMPARE(wav.sampleRate, rate);
        QCOMPARE(wav.channels, channels);
        QCOMPARE(wav.frames, frames);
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
    QTest::addColumn<QList<double>>("expected"); // interleaved, in the output's own units

    const QByteArray mono = riff(chunk("fmt ", fmtBody(1, 1, 22050, 16))
                                 + chunk("data", pcm({0, 16384, -16384, 32767})));
    const QByteArray stereo = riff(chunk("fmt ", fmtBody(1, 2, 22050, 16))
                                   + chunk("data", pcm({1000, 3000, -200, 200})));
    using L = QList<double>;
    QTest::newRow("same format is a copy, then silence")
        << mono << 22050 << 1 << wav::SampleType::int16 << L{0, 16384, -16384, 32767, 0, 0};
    QTest::newRow("doubled rate interpolates, mono spreads to stereo")
        << mono << 44100 << 2 << wav::SampleType::int16
        << L{0, 0, 8192, 8192, 16384, 16384, 0, 0, -16384, -16384, 8191.5, 8191.5};
    QTest::newRow("float") << mono << 22050 << 1 << wav::SampleType::float32 << L{0, 0.5, -0.5, 32767 / 32768.0};
    QTest::newRow("32-bit") << mono << 22050 << 1 << wav::SampleType::int32
                            << L{0, 16384 * 65536.0, -16384 * 65536.0, 32767 * 65536.0};
    QTest::newRow("unsigned 8-bit") << mono << 22050 << 1 << wav::SampleType::uint8 << L{128, 192, 64, 255};
    QTest::newRow("stereo mixed to mono") << stereo << 22050 << 1 << wav::SampleType::int16 << L{2000, 0, 0};
    QTest::newRow("stereo to 4 channels") << stereo << 22050 << 4 << wav::SampleType::int16
                                          << L{1000, 3000, 0, 0, -200, 200, 0, 0};
}

void TstWavPcm::renderFrames()
{
    QFETCH(QByteArray, file);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(wav::SampleType, type);
    QFETCH(QList<double>, expected);

    const wav::Format format{rate, channels, type};
    const wav::Pcm wav = wav::decode(file);
    const qint64 frames = expected.size() / channels;
    QByteArray out(qsizetype(frames * format.bytesPerFrame()), '\x55');
    wav::renderFrames(wav, format, 0, frames, out.data());

    for (int i = 0; i < expected.size(); ++i) {
        const char *p = out.constData() + i * format.bytesPerSample();
        double got = 0;
        switch (type) {
        case wav::SampleType::uint8: got = quint8(*p); break;
        case wav::SampleType::int16: got = qFromLittleEndian<qint16>(p); break;
        case wav::SampleType::int32: got = qFromLittleEndian<qint32>(p); break;
        case wav::SampleType::float32: got = qFromLittleEndian<float>(p); break;
        }
        QVERIFY2(std::abs(got - expected[i]) <= std::abs(expected[i]) * 1e-6 + 0.5,
                 qPrintable(QStringLiteral("sample %1: %2, want %3").arg(i).arg(got).arg(expected[i])));
    }
    // A chunk that starts later lines up with the whole.
    if (frames > 2) {
        QByteArray tail(qsizetype((frames - 2) * format.bytesPerFrame()), '\0');
        wav::renderFrames(wav, format, 2, frames - 2, tail.data());
        QCOMPARE(tail, out.mid(2 * format.bytesPerFrame()));
    }
}

void TstWavPcm::chimeIsBundled()
{
    const wav::Pcm wav =
        wav::decode(wav::loadAsset(QStringLiteral("sounds/chime.wav")));
    QCOMPARE(wav.channels, 1);
    QVERIFY(wav.frames > wav.sampleRate / 2);
    QVERIFY(wav.frames < wav.sampleRate * 3);
}

QTEST_GUILESS_MAIN(TstWavPcm)
#include "tst_wav_pcm.moc"
