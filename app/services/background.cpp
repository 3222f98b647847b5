/*
 * Lets unawaited tasks run to their end, logging any exception under the caller's prefix.
 */
#include "services/background.h"

#include <exception>

#include "platform/diagnostics.h"

namespace {

// Catches every exception, including non-standard ones, which are logged as "unknown error".
QCoro::Task<> guarded(QCoro::Task<> task, QString failurePrefix)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        diag::line(failurePrefix + QString::fromUtf8(e.what()));
    } catch (...) {
        diag::line(failurePrefix + QStringLiteral("unknown error"));
    }
}

} // namespace

void runInBackground(QCoro::Task<> task, QString failurePrefix)
{
    // QCoro keeps an unawaited task running to its end.
    guarded(std::move(task), std::move(failurePrefix));
}
