/*
 * Records each invoke and answers from replies, optionally waiting for release() and throwing
 * deliveryError.
 */
#include "fake_window_channel.h"

#include <QCoro/QCoroSignal>

QCoro::Task<WindowReply> FakeWindowChannel::invoke(QString method, QVariantMap arguments)
{
    calls.append({method, arguments});
    // Every held call waits on the same signal, so one release() wakes them all.
    if (holdReplies) {
        ++m_waiting;
        co_await qCoro(this, &FakeWindowChannel::released);
        --m_waiting;
    }
    // Checked after the hold, so setting it while calls wait makes them throw.
    if (!deliveryError.isEmpty())
        throw WindowChannelError(deliveryError.toStdString());
    co_return replies.value(method, WindowReply::success(true));
}

void FakeWindowChannel::release()
{
    Q_EMIT released();
}

QStringList FakeWindowChannel::methods() const
{
    QStringList out;
    for (const Call &c : calls)
        out << c.method;
    return out;
}
