// One copy per user over a local socket: who is first, the present request, a socket left by a
// crash, and strangers on the socket.
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include "coro_test.h"
#include "platform/diagnostics.h"
#include "single_instance.h"

namespace {

// What a copy that crashed leaves behind: a socket file nobody accepts on.
bool leaveStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    if (size_t(bytes.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_name;

    // A client that is not a copy of the program: connects and sends bytes.
    void sendRaw(const QByteArray &bytes)
    {
        QLocalSocket socket;
        socket.connectToServer(m_name);
        QVERIFY(socket.waitForConnected(2000));
        if (!bytes.isEmpty()) {
            socket.write(bytes);
            QVERIFY(socket.waitForBytesWritten(2000));
        }
        socket.waitForDisconnected(300);
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_name = m_dir->filePath(QStringLiteral("instance"));
    }

    void cleanup() { m_dir.reset(); }

    void nameIsPerUserInTheRuntimeDirectory()
    {
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
        const QString name = QStringLiteral("com.kestrine.vornell.instance-%1").arg(::getuid());
        ::chmod(QFile::encodeName(m_dir->path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", m_dir->path().toLocal8Bit());
        QCOMPARE(SingleInstance::defaultServerName(), m_dir->filePath(name));

        // Without a runtime directory: a private one under the user's own cache, never the shared
        // temporary directory, where another user can take the name first.
        const QString cache = m_dir->filePath(QStringLiteral("cache"));
        qputenv("XDG_CACHE_HOME", cache.toLocal8Bit());
        for (const QByteArray &runtime : {QByteArray(), m_dir->filePath(QStringLiteral("missing")).toLocal8Bit()}) {
            qputenv("XDG_RUNTIME_DIR", runtime);
            QCOMPARE(SingleInstance::defaultServerName(), cache + QStringLiteral("/vornell/") + name);
            QCOMPARE(QFileInfo(cache + QStringLiteral("/vornell")).permissions() & 0x0077, QFile::Permissions());
        }

        // A runtime directory open to others is not used either.
        const QString open = m_dir->filePath(QStringLiteral("open"));
        QVERIFY(QDir().mkpath(open));
        ::chmod(QFile::encodeName(open).constData(), 0777);
        qputenv("XDG_RUNTIME_DIR", open.toLocal8Bit());
        QCOMPARE(SingleInstance::defaultServerName(), cache + QStringLiteral("/vornell/") + name);

        // The private directory taken over by a link or by another user: refused, with why.
        QVERIFY(QDir(cache + QStringLiteral("/vornell")).removeRecursively());
        QVERIFY(QFile::link(open, cache + QStringLiteral("/vornell")));
        QString problem;
        QCOMPARE(SingleInstance::defaultServerName(&problem), QString());
        QVERIFY2(problem.contains(QStringLiteral("is not a directory")), qPrintable(problem));
        QFile::remove(cache + QStringLiteral("/vornell"));
        if (::getuid() == 0) {
            QVERIFY(QDir().mkpath(cache + QStringLiteral("/vornell")));
            QCOMPARE(::chown(QFile::encodeName(cache + QStringLiteral("/vornell")).constData(), 65534, 65534), 0);
            QCOMPARE(SingleInstance::defaultServerName(&problem), QString());
            QVERIFY2(problem.contains(QStringLiteral("belongs to another user")), qPrintable(problem));
        }
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        qputenv("XDG_CACHE_HOME", savedCache);
    }

    // A stranger listening at the name first (the old shared fallback's trap) is not asked to
    // present and does not stop this copy from serving.
    void strangerAtTheNameIsNotFollowed()
    {
        QLocalServer stranger;
        QVERIFY(stranger.listen(m_name));
        SingleInstance first(m_name);
        QCOMPARE(runTask(first.claim()), SingleInstance::Role::first);
        QVERIFY(first.isListening());
    }

    // Copies that start together: exactly one is first, the others ask it to present.
    void copiesStartingTogether()
    {
        std::vector<std::unique_ptr<SingleInstance>> copies;
        std::vector<QCoro::Task<SingleInstance::Role>> claims;
        for (int i = 0; i < 4; ++i) {
            copies.push_back(std::make_unique<SingleInstance>(m_name));
            claims.push_back(copies.back()->claim());
        }
        int firsts = 0;
        for (auto &claim : claims)
            firsts += runTask(std::move(claim)) == SingleInstance::Role::first;
        QCOMPARE(firsts, 1);
    }

    void secondCopyAsksTheFirstToPresent()
    {
        SingleInstance first(m_name);
        QSignalSpy presents(&first, &SingleInstance::presentRequested);
        QCOMPARE(runTask(first.claim()), SingleInstance::Role::first);
        QVERIFY(first.isListening());
        // Only the user can reach it.
        QCOMPARE(QFileInfo(m_name).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());

        SingleInstance second(m_name);
        QCOMPARE(runTask(second.claim()), SingleInstance::Role::second);
        QVERIFY(!second.isListening());
        QTRY_COMPARE(presents.count(), 1);

        SingleInstance third(m_name);
        QCOMPARE(runTask(third.claim()), SingleInstance::Role::second);
        QTRY_COMPARE(presents.count(), 2);
    }

    void socketLeftByACrashIsTakenOver()
    {
        QVERIFY(leaveStaleSocket(m_name));
        SingleInstance first(m_name);
        QCOMPARE(runTask(first.claim()), SingleInstance::Role::first);
        QVERIFY(first.isListening());

        QSignalSpy presents(&first, &SingleInstance::presentRequested);
        SingleInstance second(m_name);
        QCOMPARE(runTask(second.claim()), SingleInstance::Role::second);
        QTRY_COMPARE(presents.count(), 1);
    }

    void anEndedCopyLeavesTheNameFree()
    {
        {
            SingleInstance first(m_name);
            QCOMPARE(runTask(first.claim()), SingleInstance::Role::first);
        }
        SingleInstance next(m_name);
        QCOMPARE(runTask(next.claim()), SingleInstance::Role::first);
    }

    void strangersPresentNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");

        QTest::newRow("another line") << QByteArray("hello\n");
        QTest::newRow("present without newline, then gone") << QByteArray("present");
        QTest::newRow("present with more") << QByteArray("present now\n");
        QTest::newRow("a flood without newline") << QByteArray(4096, 'x');
        QTest::newRow("nothing") << QByteArray();
    }
    void strangersPresentNothing()
    {
        QFETCH(QByteArray, bytes);

        SingleInstance first(m_name);
        QSignalSpy presents(&first, &SingleInstance::presentRequested);
        QCOMPARE(runTask(first.claim()), SingleInstance::Role::first);
        sendRaw(bytes);
        QTest::qWait(100);
        QCOMPARE(presents.count(), 0);
        // Still serving.
        SingleInstance second(m_name);
        QCOMPARE(runTask(second.claim()), SingleInstance::Role::second);
        QTRY_COMPARE(presents.count(), 1);
    }

    void unreachableNameRunsAlone()
    {
        QStringList lines;
        diag::setSink([&](const QString &line) { lines << line; });
        // A directory that does not exist: nobody can listen there.
        const QString name = m_dir->filePath(QStringLiteral("missing/instance"));
        SingleInstance lonely(name);
        QCOMPARE(runTask(lonely.claim()), SingleInstance::Role::first);
        diag::setSink({});
        QVERIFY(!lonely.isListening());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("single instance unavailable at %1: ").arg(name)),
                 qPrintable(lines.first()));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
