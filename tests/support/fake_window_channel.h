#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include "platform/window_channel.h"

// Records window calls and answers them from a table; can hold the answers back so a test
// decides when they arrive.
class FakeWindowChannel final : public WindowChannel {
    Q_OBJECT
public:
    struct Call {
        QString method;
        QVariantMap arguments;
    };

    using WindowChannel::WindowChannel;

    QCoro::Task<WindowReply> invoke(QString method, QVariantMap arguments) override;

    // The answer per method; a method not listed answers success(true).
    QHash<QString, WindowReply> replies;
    // Non-empty: every call throws this text instead of answering (the call never got through).
    QString deliveryError;
    // While set, calls wait before they answer, until release() (the answers then arrive from
    // the event loop). The fake must outlive held calls.
    bool holdReplies = false;
    void release();
    int waiting() const { return m_waiting; }

    QList<Call> calls;
    QStringList methods() const;

Q_SIGNALS:
    void released();

private:
    int m_waiting = 0;
};
