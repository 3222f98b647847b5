// The real program as a screen reader meets it: its accessibility tree read over AT-SPI (the
// at-spi2 bus of the headless session) on the pair screen, the home screen and the alarm card,
// and the whole way from pairing to acknowledging an alarm with key presses only, sent through
// the X server.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "program_path.h"
#include "child_process.h"
#include "coro_test.h"
#include "devhub_fixture.h"
#include "platform/secret_store.h"
#include "x_probe.h"

namespace {

constexpr int kWaitMs = 15000;

// One node as the reader sees it.
struct Node {
    int depth = 0;
    QString role;
    QString name;
    QStringList states;

    QString toString() const
    {
        return QStringLiteral("%1[%2] \"%3\" %4")
            .arg(QString(depth * 2, QLatin1Char(' ')), role, name, states.join(QLatin1Char(',')));
    }
};

// Roles a person acts on, as AT-SPI names them.
bool isControl(const QString &role)
{
    static const QStringList controls = {
        QStringLiteral("push button"), QStringLiteral("toggle button"), QStringLiteral("check box"),
        QStringLiteral("radio button"), QStringLiteral("text"), QStringLiteral("password text"),
        QStringLiteral("entry"), QStringLiteral("slider"), QStringLiteral("spin button"),
        QStringLiteral("combo box"), QStringLiteral("link"), QStringLiteral("menu item")};
    return controls.contains(role);
}

// What a reader could not present: a control (or anything that takes the keyboard) without a
// name, or with no role beyond a bare filler.
QStringList problemsIn(const QList<Node> &tree)
{
    static const QStringList bare = {QStringLiteral("invalid"), QStringLiteral("unknown"), QStringLiteral("filler")};
    QStringList problems;
    for (const Node &n : tree) {
        const bool control = isControl(n.role) || n.states.contains(QLatin1String("focusable"));
        // The scroll areas take the keyboard for scrolling; Qt shows them as fillers by nature.
        if (!control || n.role == QLatin1String("scroll pane"))
            continue;
        if (n.name.trimmed().isEmpty())
            problems << QStringLiteral("no name: ") + n.toString();
        else if (bare.contains(n.role))
            problems << QStringLiteral("no role: ") + n.toString();
    }
    return problems;
}

QString listed(const QList<Node> &tree)
{
    QStringList lines;
    for (const Node &n : tree)
        lines << n.toString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestVornellAccessibility : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    DevHubFixture m_hub;
    QProcess m_program;
    QByteArray m_output;
    QString m_lastDumpError;

    QString describe() const { return QString::fromUtf8(m_output).right(4000); }

    // The program's accessibility tree now, or an empty list (with the reason kept) when it
    // cannot be read.
    QList<Node> tree()
    {
        QProcess dump;
        dump.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(A11Y_TREE_SCRIPT), QString::number(m_program.processId())});
        QList<Node> out;
        if (!dump.waitForFinished(30000)) {
            dump.kill();
            dump.waitForFinished();
            m_lastDumpError = QStringLiteral("the tree dump did not finish");
            return out;
        }
        m_lastDumpError = QString::fromUtf8(dump.readAllStandardError());
        const QJsonArray nodes = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
        for (const QJsonValue &v : nodes) {
            const QJsonObject o = v.toObject();
            Node n;
            n.depth = o.value("depth").toInt();
            n.role = o.value("role").toString();
            n.name = o.value("name").toString();
            for (const QJsonValue &s : o.value("states").toArray())
                n.states << s.toString();
            out << n;
        }
        return out;
    }

    // Reads the tree until it holds a node with this role and name.
    QList<Node> treeWith(const QString &role, const QString &name)
    {
        QList<Node> t;
        // The caller's lookup in what comes back says what was missing.
        (void)QTest::qWaitFor([&] {
            t = tree();
            return find(t, role, name) != nullptr;
        }, kWaitMs);
        return t;
    }

    static const Node *find(const QList<Node> &t, const QString &role, const QString &name)
    {
        for (const Node &n : t)
            if (n.role == role && n.name == name)
                return &n;
        return nullptr;
    }
    // Where the keyboard is: the innermost focused node (a widget whose focus goes to a child
    // reads as focused too).
    static const Node *focused(const QList<Node> &t)
    {
        const Node *last = nullptr;
        for (const Node &n : t)
            if (n.states.contains(QLatin1String("focused")))
                last = &n;
        return last;
    }

    std::optional<XProbe::Window> mainWindow(const XProbe &x) const
    {
        for (const XProbe::Window &w : x.windowsOf(m_program.processId(), "vornell"))
            if (w.geometry.size() != QSize(1, 1))
                return w;
        return std::nullopt;
    }

    // Gives the program's window the keyboard, as a person switching to it would.
    bool focusWindow()
    {
        XProbe x;
        const auto w = mainWindow(x);
        return w && xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(w->id)}) == 0;
    }
    // Key presses into the program's window, and nothing else.
    bool keys(const QStringList &keys)
    {
        return focusWindow()
            && xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30")} + keys) == 0;
    }
    bool type(const QString &text)
    {
        return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text}) == 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (desktopRequired())
                QFAIL("no DISPLAY inside the headless desktop");
            QSKIP("needs an X display and the accessibility bus (run inside scripts/headless.sh)");
        }
        QProcess bus;
        bus.start(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                                 QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                 QStringLiteral("org.a11y.Bus.GetAddress")});
        if (!bus.waitForFinished(5000) || bus.exitCode() != 0) {
            if (desktopRequired())
                QFAIL("no accessibility bus in the headless desktop (at-spi-bus-launcher)");
            QSKIP("no accessibility bus on the session bus");
        }
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_hub.start(), qPrintable(m_hub.output()));
        // A chime that waits for the person, so the card stays while it is read.
        m_hub.setChimes(DevHubFixture::Json::array(
            {{{"slug", "wake"}, {"name", "Wake"}, {"version", 1},
              {"spec", {{"notify", {{"requireAck", true}}}, {"visual", {{"mode", "solid"}, {"durationMs", 60000}}}}}}}));

        // The session's keyring is shared with the other real-program tests: a token one of
        // them left would start this program paired.
        runTask(KeychainSecretStore().remove(QStringLiteral("device_token")));
        runTask(KeychainSecretStore().remove(QStringLiteral("senders")));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // No screen reader runs here to switch the bridge on; the program is told to serve it.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        m_program.setProcessEnvironment(env);
        m_program.setProcessChannelMode(QProcess::MergedChannels);
        connect(&m_program, &QProcess::readyRead, this, [this] { m_output += m_program.readAll(); });
        dieWithTest(m_program);
        m_program.start(vornellProgram(), {});
        QVERIFY(m_program.waitForStarted());
        XProbe x;
        QVERIFY(x.isConnected());
        QVERIFY2(QTest::qWaitFor([&] { return mainWindow(x) && mainWindow(x)->viewable; }, kWaitMs),
                 qPrintable(describe()));
    }

    void cleanupTestCase()
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.terminate();
            if (!m_program.waitForFinished(5000))
                m_program.kill();
        }
    }

    // One story, in order: each step stands on the one before.
    void pairScreenTree()
    {
        const QList<Node> t = treeWith(QStringLiteral("push button"), QStringLiteral("Pair this device"));
        QVERIFY2(!t.isEmpty(), qPrintable(m_lastDumpError + describe()));
        QVERIFY2(problemsIn(t).isEmpty(), qPrintable(problemsIn(t).join('\n') + "\n---\n" + listed(t)));
        for (const char *field : {"Server address", "Name this device", "Pairing code"})
            QVERIFY2(find(t, QStringLiteral("text"), QString::fromLatin1(field)), qPrintable(field + ("\n" + listed(t))));
        // The keyboard starts in the pairing code: the address is filled in already.
        QVERIFY(focusWindow());
        QList<Node> now;
        QVERIFY2(QTest::qWaitFor([&] {
                     now = tree();
                     const Node *focus = focused(now);
                     return focus && focus->name == QLatin1String("Pairing code");
                 }, kWaitMs),
                 qPrintable(listed(now)));
    }

    void pairWithKeysOnly()
    {
        // Up to the address, replace it, down to the code, type it, Enter.
        QVERIFY(keys({QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"), QStringLiteral("ctrl+a")}));
        QVERIFY(type(m_hub.baseUrl()));
        QVERIFY(keys({QStringLiteral("Tab"), QStringLiteral("Tab")}));
        QVERIFY(type(m_hub.pairingCode().toLower()));
        QVERIFY(keys({QStringLiteral("Return")}));
        QVERIFY2(m_hub.waitForOpenLinks(1, kWaitMs), qPrintable(describe()));
    }

    void homeScreenTree()
    {
        const QList<Node> t = treeWith(QStringLiteral("push button"), QStringLiteral("Unpair this device"));
        QVERIFY2(!t.isEmpty(), qPrintable(m_lastDumpError + describe()));
        QVERIFY2(problemsIn(t).isEmpty(), qPrintable(problemsIn(t).join('\n') + "\n---\n" + listed(t)));
        QVERIFY(!find(t, QStringLiteral("push button"), QStringLiteral("Pair this device")));
        for (const auto &[role, name] : std::initializer_list<std::pair<const char *, const char *>>{
                 {"push button", "Re-sync and refresh status"},
                 {"push button", "Add a sender"},
                 {"check box", "Play sound"},
                 {"check box", "Show visual alert"},
                 {"slider", "Volume"},
                 {"push button", "Mute for 30m"},
                 {"check box", "Dark"},
                 {"check box", "Check in every 1m"},
                 {"heading", "Chimes on this device"}})
            QVERIFY2(find(t, QString::fromLatin1(role), QString::fromLatin1(name)),
                     qPrintable(QStringLiteral("%1 \"%2\" missing\n").arg(role, name) + listed(t)));
        // The keyboard went on to the new screen with the pairing.
        const Node *focus = focused(t);
        QVERIFY2(focus && focus->name == QLatin1String("Re-sync and refresh status"), qPrintable(listed(t)));
    }

    void alarmCardTreeAndAcknowledgeByKey()
    {
        const auto event = m_hub.ring({{"chime", "wake"}, {"title", "Wake up"}, {"body", "From the test"}});
        const QString id = QString::fromStdString(event["id"].get<std::string>());

        // The card is an alert named by its headline, and its button has the keyboard.
        const QList<Node> t = treeWith(QStringLiteral("alert"), QStringLiteral("Wake up"));
        QVERIFY2(find(t, QStringLiteral("alert"), QStringLiteral("Wake up")), qPrintable(listed(t) + describe()));
        QVERIFY2(problemsIn(t).isEmpty(), qPrintable(problemsIn(t).join('\n') + "\n---\n" + listed(t)));
        QVERIFY(find(t, QStringLiteral("label"), QStringLiteral("From the test")));
        QVERIFY(find(t, QStringLiteral("animation"), QStringLiteral("Ringing")));
        const Node *focus = focused(t);
        QVERIFY2(focus && focus->role == QLatin1String("push button") && focus->name == QLatin1String("Acknowledge"),
                 qPrintable(listed(t)));

        // A key counts once the card has been on screen a moment.
        QTest::qWait(700);
        QVERIFY(keys({QStringLiteral("Return")}));
        QVERIFY2(QTest::qWaitFor([&] {
                     for (const QString &r : m_hub.receiptTexts())
                         if (r.contains(QStringLiteral(R"("id":"%1","outcome":"acknowledged")").arg(id)))
                             return true;
                     return false;
                 }, kWaitMs),
                 qPrintable(m_hub.receiptTexts().join('\n') + describe()));

        // The card is gone and the keyboard is back on the home screen.
        QList<Node> after;
        QVERIFY(QTest::qWaitFor([&] {
            after = tree();
            return !after.isEmpty() && !find(after, QStringLiteral("alert"), QStringLiteral("Wake up"));
        }, kWaitMs));
        const Node *back = focused(after);
        QVERIFY2(back && back->name == QLatin1String("Re-sync and refresh status"), qPrintable(listed(after)));
    }
};

QTEST_GUILESS_MAIN(TestVornellAccessibility)
#include "tst_vornell_accessibility.moc"
