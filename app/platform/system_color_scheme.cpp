/*
 * Decides whether the desktop prefers light or dark. The constructor takes a guess from the
 * starting palette. start() reads the portal's setting and subscribes to its changes. Both the
 * read and each change pass through _setPortal(), which emits changed() only when the effective
 * brightness moves.
 */
#include "platform/system_color_scheme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

#ifndef Q_OS_WIN
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <QCoro/QCoroDBusPendingCall>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on its version.
uint unwrap(QVariant v)
{
    // A variant holding a variant holding 1 unwraps to 1. A value with no number in it becomes 0,
    // which means no preference.
    while (v.metaType() == QMetaType::fromType<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v.toUInt();
}

} // namespace
#endif

SystemColorScheme::SystemColorScheme(QObject *parent) : QObject(parent)
{
    // Read before any theme of ours replaces the application palette.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255, so a window colour below the midpoint counts as a dark
    // desktop.
    m_platform = window.lightness() < 128 ? Brightness::dark : Brightness::light;
}

Brightness SystemColorScheme::brightness() const
{
    // A known portal preference wins. Without one, the palette guess answers.
    return m_portal.value_or(m_platform);
}

std::optional<Brightness> SystemColorScheme::fromPortalValue(uint value)
{
    if (value == 1)
        return Brightness::dark;
    if (value == 2)
        return Brightness::light;
    return std::nullopt;
}

#ifdef Q_OS_WIN
QCoro::Task<> SystemColorScheme::start()
{
    co_return;
}
#else
QCoro::Task<> SystemColorScheme::start()
{
    // The object may be destroyed while the Read is awaited, and this pointer is checked when it
    // resumes.
    QPointer<SystemColorScheme> self(this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return;
    // The subscription is made before the Read, so a change sent while the read is pending is
    // still heard.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(_onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kGroup << kKey;
    // With no answer within 3000 ms, the reply is an error, and the palette stays the answer.
    const QDBusMessage reply = co_await bus.asyncCall(call, 3000);
    if (!self || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return;
    _setPortal(fromPortalValue(unwrap(reply.arguments().constFirst())));
}

void SystemColorScheme::_onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // The portal reports every setting change; only the appearance colour scheme is followed.
    if (group == kGroup && key == kKey)
        _setPortal(fromPortalValue(unwrap(value.variant())));
}
#endif

void SystemColorScheme::_setPortal(std::optional<Brightness> brightness)
{
    // The comparison is of the effective answer. If the palette is dark and the portal starts
    // saying dark, no signal is sent.
    const Brightness before = this->brightness();
    m_portal = brightness;
    if (this->brightness() != before)
        Q_EMIT changed();
}
