#pragma once

#include <stdexcept>

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

// One entry of the tray's context menu. The service numbers the items it is given (id).
struct TrayMenuItem {
    enum class Type { normal, separator };

    QString key;
    QString label;
    Type type = Type::normal;
    bool disabled = false;
    int id = 0;

    static TrayMenuItem item(QString key, QString label) { return {std::move(key), std::move(label), Type::normal, false, 0}; }
    static TrayMenuItem separator() { return {{}, {}, Type::separator, true, 0}; }

    bool operator==(const TrayMenuItem &) const = default;
};

enum class TrayMouseEvent { leftDown, leftUp, rightDown, rightUp };

// A notification shown as a balloon at the icon. Plain text; it makes no sound of its own.
struct TrayBalloon {
    QString title;
    QString body;
    bool warning = false;
    // How long it stays, where the tray lets the program say.
    int timeoutMs = 10000;
};

// The platform cannot do this call at all (for example tooltips); callers may stop trying.
class TrayNotImplemented : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The icon in the notification area and its context menu. Every call may throw: the tray is
// outside the program, and the caller decides what a failure means.
class TrayIconService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayIconService() override = default;

    // Starts delivering the signals below. Throws when this desktop has no tray to show in.
    virtual QCoro::Task<> listen() = 0;
    // An application asset path such as "assets/tray/mark.ico"; shows the icon.
    virtual QCoro::Task<> setIcon(QString assetPath) = 0;
    virtual QCoro::Task<> setToolTip(QString text) = 0;
    // Replaces the whole menu; separators are never chosen.
    virtual QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) = 0;
    // Pops the menu up at the icon without bringing the application to the front.
    virtual QCoro::Task<> popUpContextMenu() = 0;
    virtual QCoro::Task<> destroy() = 0;

    // Why this tray cannot show balloons; empty when it can.
    virtual QString balloonsUnavailable() const { return QStringLiteral("this tray shows no balloons"); }
    // Replaces any balloon of this icon. Throws when it cannot be shown now.
    virtual void showBalloon(const TrayBalloon &balloon)
    {
        Q_UNUSED(balloon);
        throw TrayNotImplemented("this tray shows no balloons");
    }
    virtual void hideBalloon() {}

Q_SIGNALS:
    void mouseEvent(TrayMouseEvent event);
    void menuItemChosen(const TrayMenuItem &item);
    // The person clicked the balloon itself (not its close button).
    void balloonClicked();
};
