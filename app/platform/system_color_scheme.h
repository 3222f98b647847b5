#pragma once

#include <optional>

#include <QObject>
#ifndef Q_OS_WIN
#include <QDBusVariant>
#endif

#include <QCoro/QCoroTask>

#include "theme/theme.h"

// Whether the desktop prefers light or dark: the freedesktop settings portal's "color-scheme"
// when a portal answers (read asynchronously, followed when it changes), else the platform
// palette the application started with. Windows has no portal: the palette decides there.
class SystemColorScheme : public QObject {
    Q_OBJECT
public:
    explicit SystemColorScheme(QObject *parent = nullptr);

    Brightness brightness() const;
    // Starts the portal query and the change subscription; without a session bus or a portal
    // the platform palette stays the answer.
    QCoro::Task<> start();

    // The portal's value: 1 prefers dark, 2 prefers light, anything else has no preference.
    static std::optional<Brightness> fromPortalValue(uint value);

Q_SIGNALS:
    void changed();

#ifndef Q_OS_WIN
private Q_SLOTS:
    void _onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
#endif

private:
    void _setPortal(std::optional<Brightness> brightness);

    Brightness m_platform;
    std::optional<Brightness> m_portal;
};
