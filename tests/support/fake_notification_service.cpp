/*
 * Posts and removes notifications in an id-keyed map after each call's gate opens. A preset error
 * text makes the call throw. Every call is recorded before it waits, so failed and held calls
 * still appear in shows and cancels. dismissByUser takes an entry out and emits its payload.
 */
#include "fake_notification_service.h"

#include <stdexcept>

QCoro::Task<> FakeNotificationService::init()
{
    ++initCalls;
    co_await initGate.pass();
    if (!initError.isEmpty())
        throw std::runtime_error(initError.toStdString());
    ready = true;
    co_return;
}

QCoro::Task<> FakeNotificationService::show(int id, NotificationRequest request)
{
    // Recorded before the gate, so a show held at a closed gate or one that later throws is
    // already counted.
    shows.append(Shown{id, request});
    co_await showGate.pass();
    // Like the real service: nothing works before a successful init.
    if (!ready)
        throw std::runtime_error("notification service not initialised");
    if (!showError.isEmpty())
        throw std::runtime_error(showError.toStdString());
    // Showing an id again replaces its request.
    m_visible.insert(id, request);
    co_return;
}

QCoro::Task<> FakeNotificationService::cancel(int id)
{
    cancels.append(id);
    co_await cancelGate.pass();
    if (!ready)
        throw std::runtime_error("notification service not initialised");
    if (!cancelError.isEmpty())
        throw std::runtime_error(cancelError.toStdString());
    // Cancelling an id that is not shown removes nothing.
    m_visible.remove(id);
    co_return;
}

bool FakeNotificationService::dismissByUser(int id)
{
    if (!m_visible.contains(id))
        return false;
    // take removes the entry, so a second dismissByUser of the same id returns false.
    const NotificationRequest request = m_visible.take(id);
    Q_EMIT dismissedByUser(id, request.payload);
    return true;
}
