#pragma once

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <QSystemTrayIcon>
#include <QTest>

// Empty when this display has a tray host; else why not.
inline QString trayHostMissing()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return QStringLiteral("no X display");
    // The headless desktop starts its tray host beside the tests: on a loaded machine it can dock
    // seconds late, so where one is promised it is waited for.
    const int patienceMs = qEnvironmentVariableIsEmpty("VORNELL_REQUIRE_DESKTOP") ? 0 : 20000;
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, patienceMs))
        return QStringLiteral("no tray host on the display");
    return {};
}

// Skips a test without a tray host, and fails it where the headless desktop promised one.
#define REQUIRE_TRAY_HOST()                                                                        \
    do {                                                                                           \
        const QString trayMissing = trayHostMissing();                                             \
        if (!trayMissing.isEmpty()) {                                                              \
            const QByteArray why = (trayMissing + QStringLiteral("; run under scripts/headless.sh")).toLocal8Bit(); \
            if (!qEnvironmentVariableIsEmpty("VORNELL_REQUIRE_DESKTOP"))                           \
                QFAIL(why.constData());                                                            \
            QSKIP(why.constData());                                                                \
        }                                                                                          \
    } while (false)
