/*
 * Installs the build tree once into a temporary prefix with cmake --install in initTestCase, and
 * every later test reads the result through at(), so a failed install fails the whole class before
 * any file check runs. run() starts a process with stdout and stderr merged and hands back its
 * exit status and output, and that output doubles as the failure message. desktopEntry() turns the
 * [Desktop Entry] group of a .desktop file into a key map for the Exec, Type and Icon checks.
 * Other tests launch the installed program, install again with prefix /usr under DESTDIR, and run
 * the desktop and metainfo validators when they are found, skipping when they are not.
 */
#include <QtTest>

#include <QFileInfo>
#include <QProcess>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// status keeps -1 unless the process ended normally, so a check for status 0 fails after a timeout
// or crash.
struct Run {
    int status = -1;
    QString output;
};

// Output mixes stdout and stderr in the order they arrived, and the default wait is 60 seconds.
Run run(const QString &program, const QStringList &args,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(), int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Run r;
    // On a timeout or crash the output begins with QProcess's error text, then whatever bytes were
    // read.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        r.output = p.errorString() + QStringLiteral(": ") + QString::fromUtf8(p.readAll());
        return r;
    }
    r.status = p.exitCode();
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

// The [Desktop Entry] group of a .desktop file, key by key.
QMap<QString, QString> desktopEntry(const QString &path)
{
    QFile file(path);
    QMap<QString, QString> keys;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Every group header resets inEntry, so only lines between "[Desktop Entry]" and the next
        // header count; an Exec line in any other group is ignored.
        if (line.startsWith(QLatin1Char('[')))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.contains(QLatin1Char('=')))
            keys.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    }
    return keys;
}

} // namespace

// The install step of this build tree, into a prefix of the test's own.
class TestInstall : public QObject {
    Q_OBJECT
    QTemporaryDir prefix;

    // Resolves a prefix-relative path such as "bin/vornell" inside the temporary prefix.
    QString at(const QString &relative) const { return prefix.filePath(relative); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(prefix.isValid());
        // VORNELL_CMAKE and VORNELL_BUILD_DIR are string macros supplied at compile time.
        const Run install = run(QStringLiteral(VORNELL_CMAKE),
                                {QStringLiteral("--install"), QStringLiteral(VORNELL_BUILD_DIR), QStringLiteral("--prefix"),
                                 prefix.path()});
        QVERIFY2(install.status == 0, qPrintable(install.output));
    }

    void installedFiles_data()
    {
        QTest::addColumn<QString>("path");
        // An empty exec means the file is not a desktop entry and gets no Exec, Type or Icon
        // check.
        QTest::addColumn<QString>("exec"); // the Exec line a .desktop file must have
        QTest::newRow("program") << "bin/vornell" << "";
        QTest::newRow("menu entry") << "share/applications/com.kestrine.vornell.desktop" << "vornell";
        QTest::newRow("autostart, hidden") << "etc/xdg/autostart/com.kestrine.vornell.desktop" << "vornell --hidden";
        // One row per icon size, each named after its own path.
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            const QString icon = QStringLiteral("share/icons/hicolor/%1x%1/apps/com.kestrine.vornell.png").arg(size);
            QTest::newRow(qPrintable(icon)) << icon << "";
        }
    }
    void installedFiles()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        const QFileInfo info(at(path));
        QVERIFY2(info.isFile() && info.size() > 0, qPrintable(path));
        if (path.startsWith(QLatin1String("bin/")))
            QVERIFY(info.isExecutable());
        if (path.endsWith(QLatin1String(".png"))) {
            // For "share/icons/hicolor/48x48/apps/…" section 3 is "48x48", and the part before 'x'
            // is "48". Only the width is compared with it.
            const QString size = path.section(QLatin1Char('/'), 3, 3).section(QLatin1Char('x'), 0, 0);
            QImage image(info.filePath());
            QCOMPARE(image.width(), size.toInt());
        }
        if (!exec.isEmpty()) {
            const auto entry = desktopEntry(info.filePath());
            QCOMPARE(entry.value(QStringLiteral("Exec")), exec);
            QCOMPARE(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
            // The icon is found by the name the icons are installed under.
            QCOMPARE(entry.value(QStringLiteral("Icon")), QStringLiteral("com.kestrine.vornell"));
        }
    }

    void installedProgramRuns()
    {
        // Launches the installed copy rather than the build-tree one, so the install must leave a
        // binary that starts.
        const Run version = run(at(QStringLiteral("bin/vornell")), {QStringLiteral("--version")});
        QCOMPARE(version.status, 0);
        QVERIFY2(version.output.contains(QLatin1String("1.0.0")), qPrintable(version.output));
    }

    // A distribution package installs with the prefix /usr; desktops read autostart entries from
    // /etc/xdg/autostart, never /usr/etc.
    void usrPrefixPutsAutostartUnderEtc()
    {
        QTemporaryDir destdir;
        QVERIFY(destdir.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // With DESTDIR set, files meant for /usr/bin land in destdir/usr/bin, so the /usr layout
        // is checked without writing to the real /usr.
        environment.insert(QStringLiteral("DESTDIR"), destdir.path());
        const Run install = run(QStringLiteral(VORNELL_CMAKE),
                                {QStringLiteral("--install"), QStringLiteral(VORNELL_BUILD_DIR), QStringLiteral("--prefix"),
                                 QStringLiteral("/usr")},
                                environment);
        QVERIFY2(install.status == 0, qPrintable(install.output));
        QVERIFY(QFileInfo(destdir.filePath(QStringLiteral("usr/bin/vornell"))).isFile());
        QVERIFY(QFileInfo(destdir.filePath(QStringLiteral("etc/xdg/autostart/com.kestrine.vornell.desktop"))).isFile());
        // The autostart entry must resolve to destdir/etc, and no usr/etc folder may be made at
        // all.
        QVERIFY(!QFileInfo::exists(destdir.filePath(QStringLiteral("usr/etc"))));
    }

    void desktopFilesValidate_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("menu entry") << "share/applications/com.kestrine.vornell.desktop";
        QTest::newRow("autostart") << "etc/xdg/autostart/com.kestrine.vornell.desktop";
    }
    void desktopFilesValidate()
    {
        QFETCH(QString, path);
        const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (validate.isEmpty())
            QSKIP("desktop-file-validate is not installed");
        const Run check = run(validate, {at(path)});
        // Passes only on exit status 0 with no output, so warnings printed alongside a zero status
        // also fail.
        QVERIFY2(check.status == 0 && check.output.trimmed().isEmpty(), qPrintable(check.output));
    }

    // What software centres read: the metainfo, and the desktop entry its launchable names.
    void metainfoValidates()
    {
        const QString appstreamcli = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
        if (appstreamcli.isEmpty())
            QSKIP("appstreamcli is not installed");
        const QString metainfo = at(QStringLiteral("share/metainfo/com.kestrine.vornell.metainfo.xml"));
        QVERIFY2(QFileInfo(metainfo).isFile(), qPrintable(metainfo));
        // --no-net keeps the validator from making network checks. The single file is validated
        // first, then the whole prefix.
        const Run file = run(appstreamcli, {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo});
        QVERIFY2(file.status == 0, qPrintable(file.output));
        const Run tree = run(appstreamcli, {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), prefix.path()});
        // validate-tree must not report "no-metadata" even when it exits 0.
        QVERIFY2(tree.status == 0 && !tree.output.contains(QLatin1String("no-metadata")), qPrintable(tree.output));
    }
};

QTEST_GUILESS_MAIN(TestInstall)

#include "tst_install.moc"
