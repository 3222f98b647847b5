#pragma once

#include <stdexcept>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <QCoro/QCoroTask>

// The one answer to one window call: a value (possibly none), an error, or "this host does not
// know that method".
struct WindowReply {
    enum class Kind { success, error, notImplemented };

    Kind kind = Kind::notImplemented;
    // For success: the answer; an invalid QVariant is a reply without value.
    QVariant value;
    QString errorCode;
    QString errorMessage;

    static WindowReply success(QVariant value = {}) { return {Kind::success, std::move(value), {}, {}}; }
    static WindowReply error(QString code, QString message)
    {
        return {Kind::error, {}, std::move(code), std::move(message)};
    }
    static WindowReply notImplemented() { return {}; }
};
Q_DECLARE_METATYPE(WindowReply)

// A call that did not get a success reply; what() says why, fit for a log line.
class WindowChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The method channel "com.kestrine.vornell/window" between the application and the host window:
// "present", "fit" with the integers "w" and "h", "unfit" and "hide". On Linux the host serves
// it in the same process; a Windows host serves it over the engine's messenger.
class WindowChannel : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kName = "com.kestrine.vornell/window";

    using QObject::QObject;
    ~WindowChannel() override = default;

    // Exactly one reply per call. May throw when the call cannot be delivered at all.
    virtual QCoro::Task<WindowReply> invoke(QString method, QVariantMap arguments) = 0;

    // invoke, with every reply but a success turned into a WindowChannelError.
    QCoro::Task<QVariant> call(QString method, QVariantMap arguments = {});
};
