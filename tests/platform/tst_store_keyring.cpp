/*
 * Integration tests that check Store keeps the device token and the senders text in the Secret
 * Service keyring instead of the JSON preference file, and that a token never shows up in log
 * lines, the file or a second process's output. main picks the role: if VORNELL_KEYRING_CHILD is
 * set, the binary acts as a helper through childMain; otherwise it runs the QtTest suite, whose
 * runChild starts this same executable again. init gives each test function its own preference
 * file and reconfigures the store. cleanup deletes both keyring entries under the per-run service,
 * then scans the captured log lines and the file for every token issued by newToken.
 */
#include <cstdio>

#include <QtTest>
#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "coro_test.h"
#include "platform/diagnostics.h"
#include "platform/preference_file.h"
#include "platform/secret_store.h"
#include "services/store.h"

using Json = nlohmann::ordered_json;

// These tests talk to the real Secret Service (gnome-keyring under scripts/headless.sh). A
// second process re-runs this binary with VORNELL_KEYRING_CHILD set to one of the jobs in
// childMain(); it reports hashes and error texts, never a token.

namespace {

// Keyring keys the tests read and write directly; cleanup removes both after each test.
const QString kTokenKey = QStringLiteral("device_token");
const QString kSendersKey = QStringLiteral("senders");

// Lowercase hex SHA-256 of the UTF-8 text, so parent and child get the same 64-character string
// for one token and can compare them without either side printing it.
QString hashOf(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Resets the process store before installing the new file and service, so the next Store::open
// uses the file and service given here.
void configure(const QString &file, const QString &service)
{
    Store::resetProcessStore();
    Store::configure(std::make_shared<JsonPreferenceFile>(file), std::make_shared<KeychainSecretStore>(service));
}

// Flushes at once so the line is not left in the stdio buffer when the parent reads the child's
// stdout.
void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// "read": open the store and report what it loaded. "save": try to pair with the token
// handed over in the environment and report the outcome.
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Installs diagnostics just as the parent's initTestCase does, so the child's logging goes
    // through the same path.
    diag::install();
    const QString job = qEnvironmentVariable("VORNELL_KEYRING_CHILD");
    configure(qEnvironmentVariable("VORNELL_KEYRING_FILE"), qEnvironmentVariable("VORNELL_KEYRING_SERVICE"));
    try {
        // An exception from open reaches the outer catch, giving exit 3 and a "failed" line; the
        // no-Secret-Service test expects exactly that.
        Store s = runTask(Store::open());
        if (job == QLatin1String("read")) {
            const auto token = s.deviceToken();
            say(QStringLiteral("token ") + (token ? hashOf(*token) : QStringLiteral("none")));
            say(QStringLiteral("device_id ") + s.deviceId().value_or(QStringLiteral("none")));
            return 0;
        }
        if (job == QLatin1String("save")) {
            // Only a SecretStoreError from savePairing is caught here; it is reported as an
            // "error" line and the child still exits 0, which keeps a failed save apart from a
            // failed open.
            try {
                runTask(s.savePairing(QStringLiteral("dev-9"), QStringLiteral("Attic"),
                                      qEnvironmentVariable("VORNELL_KEYRING_TOKEN")));
                say(QStringLiteral("saved"));
            } catch (const SecretStoreError &e) {
                say(QStringLiteral("error ") + QString::fromUtf8(e.what()));
            }
            return 0;
        }
    } catch (const std::exception &e) {
        say(QStringLiteral("failed ") + QString::fromUtf8(e.what()));
        return 3;
    }
    // Exit code 2 marks a job name childMain does not know.
    say(QStringLiteral("unknown job ") + job);
    return 2;
}

// Captured result of one child run; exitCode stays -1 when the child crashed or had to be killed.
struct ChildRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // Returns the rest of the first stdout line that starts with prefix and a space, or an empty
    // string if no line does. For example, "device_id dev-7" with prefix "device_id" yields
    // "dev-7".
    QString line(const QString &prefix) const
    {
        for (const QByteArray &l : out.split('\n'))
            if (l.startsWith(prefix.toUtf8() + ' '))
                return QString::fromUtf8(l.mid(prefix.size() + 1));
        return {};
    }
};

// An unreadable or missing file gives empty bytes, so verifyNoTokenIn passes and fileObject
// returns an empty object.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed open makes QVERIFY record the failure and return from this helper before anything is
// written.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

Json fileObject(const QString &path)
{
    // Parses without throwing; invalid text yields a discarded value, which is not an object, so
    // the result is an empty object. ordered_json keeps key order, and that order matters to the
    // dump() comparisons.
    const Json doc = Json::parse(readFile(path).toStdString(), nullptr, false);
    return doc.is_object() ? doc : Json::object();
}

} // namespace

class TestStoreKeyring : public QObject {
    Q_OBJECT
private:
    // Holds each test's preference file and the socket path that the no-session-bus row points at.
    QTemporaryDir m_dir;
    QString m_file;
    // Unique per run (process id plus a random number), so the tests never touch the default
    // service's entries.
    QString m_service;
    // Every diagnostic line the sink received during the current test.
    QStringList m_lines;
    // Every token issued in the current test; cleanup looks for each one.
    QStringList m_tokens;

    // Produces, for example, "vt_00000000000000ff+/=0000002a": 16 and 8 zero-padded hex digits
    // around "+/=".
    QString newToken()
    {
        // Characters that percent-encoding changes, so both spellings must be redacted.
        const QString t = QStringLiteral("vt_%1+/=%2")
                              .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
                              .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        m_tokens << t;
        return t;
    }

    // `wrapper` runs in front of the child (a program and its arguments).
    ChildRun runChild(const QString &job, const QProcessEnvironment &extra = {}, QStringList wrapper = {})
    {
        // Starts from the parent's environment, then the job settings, then extra, so extra can
        // override anything, such as DBUS_SESSION_BUS_ADDRESS.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VORNELL_KEYRING_CHILD"), job);
        env.insert(QStringLiteral("VORNELL_KEYRING_FILE"), m_file);
        env.insert(QStringLiteral("VORNELL_KEYRING_SERVICE"), m_service);
        for (const QString &k : extra.keys())
            env.insert(k, extra.value(k));
        QProcess p;
        p.setProcessEnvironment(env);
        wrapper << QCoreApplication::applicationFilePath();
        // The first element becomes the program and the rest its arguments; with no wrapper, the
        // binary runs itself with no arguments.
        p.start(wrapper.takeFirst(), wrapper);
        ChildRun run;
        // Waits at most 40 seconds, then kills the child and reaps it so its output can still be
        // read.
        if (!p.waitForFinished(40000)) {
            p.kill();
            p.waitForFinished();
        }
        run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        run.out = p.readAllStandardOutput();
        run.err = p.readAllStandardError();
        return run;
    }

    static QString describe(const ChildRun &run)
    {
        return QStringLiteral("exit %1\nstdout: %2\nstderr: %3")
            .arg(run.exitCode)
            .arg(QString::fromUtf8(run.out), QString::fromUtf8(run.err));
    }

    // Checks both the raw and the percent-encoded spelling. A failure records and returns from
    // this helper only.
    void verifyNoTokenIn(const QByteArray &bytes, const char *where)
    {
        for (const QString &t : std::as_const(m_tokens)) {
            QVERIFY2(!bytes.contains(t.toUtf8()), where);
            QVERIFY2(!bytes.contains(QUrl::toPercentEncoding(t)), where);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Without a session bus the suite is skipped, or fails if VORNELL_REQUIRE_DESKTOP is set.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            if (qEnvironmentVariableIsSet("VORNELL_REQUIRE_DESKTOP"))
                QFAIL("no session bus; run under scripts/headless.sh");
            QSKIP("no session bus; run under scripts/headless.sh");
        }
        QVERIFY(m_dir.isValid());
        m_service = QStringLiteral("com.kestrine.vornell.test-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        diag::install();
        // Collects every diagnostic line for cleanup's scan and for the redaction checks.
        diag::setSink([this](const QString &l) { m_lines << l; });
    }

    void init()
    {
        // One directory per test function; both rows of a data-driven test share it, so such a
        // test writes the file itself first.
        m_file = m_dir.filePath(QStringLiteral("%1/preferences.json").arg(QTest::currentTestFunction()));
        QDir().mkpath(QFileInfo(m_file).absolutePath());
        m_lines.clear();
        m_tokens.clear();
        configure(m_file, m_service);
    }

    void cleanup()
    {
        Store::resetProcessStore();
        // Detaches the store before deleting its entries with a separate KeychainSecretStore under
        // the same service.
        Store::configure(nullptr, nullptr);
        KeychainSecretStore keyring(m_service);
        runTask(keyring.remove(kTokenKey));
        runTask(keyring.remove(kSendersKey));
        verifyNoTokenIn(m_lines.join(QLatin1Char('\n')).toUtf8(), "a log line holds the token");
        verifyNoTokenIn(readFile(m_file), "the preference file holds the token");
    }

    void cleanupTestCase() { diag::setSink({}); }

    void savedTokenIsReadByAnotherProcess()
    {
        const QString token = newToken();
        Store s = runTask(Store::open());
        runTask(s.savePairing(QStringLiteral("dev-7"), QStringLiteral("Desk"), token));
        QVERIFY(s.isPaired());
        QCOMPARE(runTask(KeychainSecretStore(m_service).read(kTokenKey)), token);
        QCOMPARE(fileObject(m_file)["vornell.device_id"], Json("dev-7"));
        QVERIFY(!fileObject(m_file).contains("vornell.device_token"));

        // Whatever echoes the token on its way to the log loses it.
        qWarning() << "warning echo" << token;
        qDebug("debug echo %s", qPrintable(token));
        diag::line(QStringLiteral("url ?token=") + QString::fromLatin1(QUrl::toPercentEncoding(token)));
        // Exactly two lines contain "echo", so both the qWarning and the qDebug message reached
        // the sink.
        QCOMPARE(m_lines.filter(QStringLiteral("echo")).size(), 2);
        for (const QString &l : m_lines.filter(QStringLiteral("echo")) + m_lines.filter(QStringLiteral("url ")))
            QVERIFY2(l.contains(QLatin1String("[redacted]")), qPrintable(l));

        const ChildRun child = runChild(QStringLiteral("read"));
        QVERIFY2(child.exitCode == 0, qPrintable(describe(child)));
        QCOMPARE(child.line(QStringLiteral("token")), hashOf(token));
        QCOMPARE(child.line(QStringLiteral("device_id")), QStringLiteral("dev-7"));
        verifyNoTokenIn(child.out + child.err, "the second process printed the token");
    }

    // A development run keeps its secrets under a service of its own: the person's pairing under
    // the real one is neither read nor replaced.
    void developmentRunHasItsOwnService()
    {
        const QString dev = m_service + QStringLiteral(".dev-run");
        qputenv("VORNELL_DEV_KEYRING_SERVICE", dev.toUtf8());
        // Clears the variable even if a comparison below returns early.
        const auto unset = qScopeGuard([] { qunsetenv("VORNELL_DEV_KEYRING_SERVICE"); });
        KeychainSecretStore named(m_service);
        runTask(named.write(kTokenKey, QStringLiteral("the person's own")));
        // Built without a name, so it takes the service from VORNELL_DEV_KEYRING_SERVICE.
        KeychainSecretStore development;
        QCOMPARE(runTask(development.read(kTokenKey)), std::nullopt);
        runTask(development.write(kTokenKey, QStringLiteral("development")));
        QCOMPARE(runTask(KeychainSecretStore(dev).read(kTokenKey)), QStringLiteral("development"));
        QCOMPARE(runTask(named.read(kTokenKey)), QStringLiteral("the person's own"));
        // cleanup only clears m_service, so the development entry is removed here.
        runTask(development.remove(kTokenKey));
        qunsetenv("VORNELL_DEV_KEYRING_SERVICE");
        QCOMPARE(KeychainSecretStore::defaultService(), QStringLiteral("com.kestrine.vornell"));
    }

    void valuesInTheFileMoveIntoTheKeyring()
    {
        const QString token = newToken();
        // The senders text carries a token too, so cleanup also checks that one.
        const QString senders = QStringLiteral("[{\"name\":\"Ann\",\"url\":\"https://hub.test/t/%1\"}]").arg(newToken());
        const Json legacy = {{"vornell.device_token", token.toStdString()},
                             {"vornell.cursor", 3},
                             {"vornell.senders", senders.toStdString()}};
        writeFile(m_file, QByteArray::fromStdString(legacy.dump()));

        Store s = runTask(Store::open());
        QCOMPARE(s.deviceToken(), token);
        QCOMPARE(s.sendersText(), senders);
        KeychainSecretStore keyring(m_service);
        QCOMPARE(runTask(keyring.read(kTokenKey)), token);
        QCOMPARE(runTask(keyring.read(kSendersKey)), senders);
        // After open, only the non-secret cursor stays in the file.
        QCOMPARE(fileObject(m_file).dump(), Json({{"vornell.cursor", 3}}).dump());

        const ChildRun child = runChild(QStringLiteral("read"));
        QVERIFY2(child.exitCode == 0, qPrintable(describe(child)));
        QCOMPARE(child.line(QStringLiteral("token")), hashOf(token));
    }

    void clearPairingDeletesTheToken()
    {
        const QString token = newToken();
        Store s = runTask(Store::open());
        runTask(s.savePairing(QStringLiteral("dev-7"), QStringLiteral("Desk"), token));
        runTask(s.saveSendersText(QStringLiteral("[]")));
        runTask(s.clearPairing());
        QVERIFY(!s.isPaired());
        KeychainSecretStore keyring(m_service);
        QCOMPARE(runTask(keyring.read(kTokenKey)), std::nullopt);
        // The senders are not part of the pairing.
        QCOMPARE(runTask(keyring.read(kSendersKey)), QStringLiteral("[]"));

        const ChildRun child = runChild(QStringLiteral("read"));
        QVERIFY2(child.exitCode == 0, qPrintable(describe(child)));
        QCOMPARE(child.line(QStringLiteral("token")), QStringLiteral("none"));
        QCOMPARE(child.line(QStringLiteral("device_id")), QStringLiteral("none"));
    }

    // A process that cannot reach the Secret Service cannot open the store (it would otherwise
    // take a paired device for unpaired), says why, and no token lands in the plain file.
    void savePairingFailsWithoutSecretService_data()
    {
        QTest::addColumn<bool>("busRuns");
        QTest::newRow("no session bus") << false;
        QTest::newRow("bus without Secret Service") << true;
    }
    // The child is expected to fail in Store::open, which is why an exit code of 3 and a "failed"
    // line are required rather than an "error" line.
    void savePairingFailsWithoutSecretService()
    {
        QFETCH(bool, busRuns);
        const QString token = newToken();
        writeFile(m_file, QByteArray::fromStdString(Json({{"vornell.cursor", 2}}).dump()));
        QProcessEnvironment env;
        env.insert(QStringLiteral("VORNELL_KEYRING_TOKEN"), token);
        QStringList wrapper;
        if (busRuns) {
            // A bus of its own that starts nothing: no keyring daemon answers on it.
            const QString conf = qEnvironmentVariable("VORNELL_SEALED_BUS_CONF");
            if (conf.isEmpty())
                QSKIP("no sealed bus configuration; run under scripts/headless.sh");
            if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty())
                QSKIP("dbus-run-session is not installed");
            // dbus-run-session starts a private bus from the sealed configuration and runs the
            // child under it.
            wrapper << QStringLiteral("dbus-run-session") << QStringLiteral("--config-file=") + conf
                    << QStringLiteral("--");
        } else {
            // Points the child at a socket path that does not exist.
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("no-such-bus")));
        }
        const ChildRun child = runChild(QStringLiteral("save"), env, wrapper);
        QVERIFY2(child.exitCode == 3, qPrintable(describe(child)));
        QVERIFY2(child.line(QStringLiteral("failed")).startsWith(QLatin1String("protected storage unavailable: read: ")),
                 qPrintable(describe(child)));
        verifyNoTokenIn(child.out + child.err, "the failing process printed the token");
        QCOMPARE(fileObject(m_file).dump(), Json({{"vornell.cursor", 2}}).dump());
        QCOMPARE(runTask(KeychainSecretStore(m_service).read(kTokenKey)), std::nullopt);
    }
};

int main(int argc, char **argv)
{
    // A child launched by runChild never reaches QTest.
    if (qEnvironmentVariableIsSet("VORNELL_KEYRING_CHILD"))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestStoreKeyring test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_store_keyring.moc"
