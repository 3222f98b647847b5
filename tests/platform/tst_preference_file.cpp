#include <csignal>
#include <cstdio>
#include <cstring>

#include <QtTest>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "coro_test.h"
#include "fake_secret_store.h"
#include "platform/preference_file.h"
#include "services/store.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kWriterArg = "--rewrite-forever";

// One complete preference object of roughly `size` bytes; the writer and the checker build
// the same two.
QByteArray payload(const char *tag, int size)
{
    Json doc = Json::object();
    doc["vornell.tag"] = tag;
    doc["vornell.filler"] = std::string(size_t(size), tag[0]);
    return QByteArray::fromStdString(doc.dump(2) + "\n");
}

const QByteArray &small()
{
    static const QByteArray b = payload("small", 1024);
    return b;
}

const QByteArray &large()
{
    static const QByteArray b = payload("large", 40 * 1024);
    return b;
}

// The child: rewrite the file as fast as possible until killed. "written" on stdout after the
// first complete write tells the parent the file must exist from then on.
int rewriteForever(const QString &path)
{
    JsonPreferenceFile file(path);
    for (quint64 i = 0;; ++i) {
        file.writeNow(i % 2 ? large() : small());
        if (i == 0) {
            std::fputs("written\n", stdout);
            std::fflush(stdout);
        }
    }
}

} // namespace

class TestPreferenceFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A writer killed at any moment leaves the old file or the new one, never a mix.
    void killedWriterLeavesACompleteFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("preferences.json"));
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        qInfo("kill delays seeded with %u", seed);

        constexpr int rounds = 30;
        int sawSmall = 0, sawLarge = 0;
        for (int round = 0; round < rounds; ++round) {
            QProcess writer;
            writer.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kWriterArg), path});
            QVERIFY2(writer.waitForStarted(10000), qPrintable(writer.errorString()));
            // Start-up of a Qt binary on a busy machine outlasts the whole kill window, so the
            // window opens once the loop runs.
            QByteArray said;
            while (!said.contains("written") && writer.waitForReadyRead(10000))
                said += writer.readAllStandardOutput();
            QVERIFY2(said.contains("written"), "the writer never wrote");
            const int delayMs = int(random.bounded(5, 61));
            QTest::qSleep(delayMs);
            ::kill(pid_t(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished(10000));
            QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(QStringLiteral("round %1: no file").arg(round)));
            const QByteArray bytes = file.readAll();
            if (bytes == small())
                ++sawSmall;
            else if (bytes == large())
                ++sawLarge;
            else
                QFAIL(qPrintable(QStringLiteral("round %1 (killed after %2 ms): %3 bytes that are neither object")
                                     .arg(round)
                                     .arg(delayMs)
                                     .arg(bytes.size())));
        }
        // Temporary files of interrupted writes stay behind; they never replace the file.
        const int leftovers = int(QDir(dir.path()).entryList(QDir::Files).size()) - 1;
        qInfo("%d rounds: %d small, %d large; %d interrupted temporary files", rounds, sawSmall, sawLarge, leftovers);
    }

    // Writes reach the disk in the order they were made, whichever form made them, and a write
    // still queued when the event loop has ended is on disk once finishWrites() returns.
    void writesLandInOrderAndAreFinishedAtExit()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("preferences.json"));
        JsonPreferenceFile file(path);
        auto contents = [&] {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };

        std::vector<QCoro::Task<>> queued;
        for (int i = 0; i < 20; ++i)
            queued.push_back(file.write(i % 2 ? large() : small()));
        file.writeNow(payload("final", 10));
        JsonPreferenceFile::finishWrites();
        QCOMPARE(contents(), payload("final", 10));

        // Nobody awaits this one and no event loop runs again: only finishWrites() saves it.
        queued.push_back(file.write(payload("last", 10)));
        JsonPreferenceFile::finishWrites();
        QCOMPARE(contents(), payload("last", 10));
    }

    void unreadableBytesAreKeptBeforeTheFirstWrite_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not json") << QByteArray("\xff\xfe{{ half a \0 file", 19);
        QTest::newRow("array") << QByteArray("[\"vornell.cursor\", 4]");
        QTest::newRow("cut off") << QByteArray("{\"vornell.cursor\": 4, \"vornell.device_id\": \"d");
    }
    void unreadableBytesAreKeptBeforeTheFirstWrite()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("preferences.json"));
        const QString aside = path + QStringLiteral(".unreadable");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        Store::resetProcessStore();
        Store::configure(std::make_shared<JsonPreferenceFile>(path), std::make_shared<FakeSecretStore>());
        Store s = runTask(Store::open());
        QCOMPARE(s.cursor(), 0);
        // Reading alone destroys nothing and copies nothing.
        QVERIFY(!QFile::exists(aside));

        runTask(s.setCursor(7));
        QFile kept(aside);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), bytes);
        kept.close();

        // Later writes leave the kept copy alone.
        runTask(s.setCursor(8));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), bytes);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json doc = Json::parse(file.readAll().toStdString());
        QCOMPARE(doc.dump(), Json({{"vornell.cursor", 8}}).dump());

        Store::resetProcessStore();
        Store::configure(nullptr, nullptr);
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], kWriterArg) == 0)
        return rewriteForever(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestPreferenceFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_preference_file.moc"
