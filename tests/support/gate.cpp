/*
 * Holds callers of pass() while closed; open() wakes every waiter at once.
 */
#include "gate.h"

#include <QPointer>

#include <QCoro/QCoroSignal>

QCoro::Task<> Gate::pass()
{
    if (!closed)
        co_return;
    QPointer<Gate> self(this);
    ++waiting;
    co_await qCoro(this, &Gate::opened);
    // The gate may have been deleted while the caller waited.
    if (self)
        --waiting;
}

void Gate::open()
{
    closed = false;
    Q_EMIT opened();
}
