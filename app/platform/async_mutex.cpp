#include "platform/async_mutex.h"

#include <QCoreApplication>
#include <QMetaObject>

void AsyncMutex::unlock()
{
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // Ownership passes straight to the next waiter, so nobody can slip in between.
    std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [next]() { next.resume(); }, Qt::QueuedConnection);
}
