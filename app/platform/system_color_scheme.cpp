#include "platform/system_color_scheme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

#ifdef Q_OS_WIN
#include <QWinEventNotifier>

#include <windows.h>
#else
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <QCoro/QCoroDBusPendingCall>
#endif

namespace {

#ifdef Q_OS_WIN
const wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
#else

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on its version.
uint unwrap(QVariant v)
{
    while (v.metaType() == QMetaType::fromType<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v.toUInt();
}
#endif

} // namespace

SystemColorScheme::SystemColorScheme(QObject *parent) : QObject(parent)
{
    // Read before any theme of ours replaces the application palette.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    m_platform = window.lightness() < 128 ? Brightness::dark : Brightness::light;
}

Brightness SystemColorScheme::brightness() const
{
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

std::optional<Brightness> SystemColorScheme::fromAppsUseLightTheme(const QVariant &value)
{
    bool isNumber = false;
    const uint number = value.toUInt(&isNumber);
    if (!value.isValid() || !isNumber)
        return std::nullopt;
    if (number == 0)
        return Brightness::dark;
    if (number == 1)
        return Brightness::light;
    return std::nullopt;
}

#ifdef Q_OS_WIN

QCoro::Task<> SystemColorScheme::start()
{
    if (m_personalizeKey)
        co_return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, KEY_QUERY_VALUE | KEY_NOTIFY, &key) != ERROR_SUCCESS)
        co_return;
    m_personalizeKey = key;
    _readWindowsSetting();
    _watchWindowsSetting();
    co_return;
}

void SystemColorScheme::_readWindowsSetting()
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(static_cast<HKEY>(m_personalizeKey), L"AppsUseLightTheme", nullptr,
                                            &type, reinterpret_cast<BYTE *>(&value), &size);
    _setPortal(status == ERROR_SUCCESS && type == REG_DWORD ? fromAppsUseLightTheme(uint(value))
                                                            : std::nullopt);
}

// The registry signals one change per request, so each signal re-arms it before reading.
void SystemColorScheme::_watchWindowsSetting()
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event)
        return;
    auto *notifier = new QWinEventNotifier(event, this);
    connect(notifier, &QWinEventNotifier::activated, this, [this, notifier] {
        RegNotifyChangeKeyValue(static_cast<HKEY>(m_personalizeKey), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                notifier->handle(), TRUE);
        _readWindowsSetting();
    });
    connect(this, &QObject::destroyed, notifier, [notifier, event, key = m_personalizeKey] {
        // The wait must be gone before its event handle is.
        notifier->setEnabled(false);
        RegCloseKey(static_cast<HKEY>(key));
        CloseHandle(event);
    });
    RegNotifyChangeKeyValue(static_cast<HKEY>(m_personalizeKey), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
}

#else

QCoro::Task<> SystemColorScheme::start()
{
    QPointer<SystemColorScheme> self(this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return;
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(_onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kGroup << kKey;
    const QDBusMessage reply = co_await bus.asyncCall(call, 3000);
    if (!self || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return;
    _setPortal(fromPortalValue(unwrap(reply.arguments().constFirst())));
}

void SystemColorScheme::_onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group == kGroup && key == kKey)
        _setPortal(fromPortalValue(unwrap(value.variant())));
}

#endif

void SystemColorScheme::_setPortal(std::optional<Brightness> brightness)
{
    const Brightness before = this->brightness();
    m_portal = brightness;
    if (this->brightness() != before)
        Q_EMIT changed();
}
