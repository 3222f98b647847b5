/*
 * Forwards present, fit and hide requests to the window host over a process-wide channel and turns
 * every failure into one log line. setChannel puts the channel into a guarded static slot, and
 * callHost reads that slot on each call, so a channel object that has been destroyed reads as
 * absent. Each public call builds its method name and arguments, awaits callHost, and catches
 * everything, so its caller never sees an exception.
 */
#include "services/desktop_window.h"

#include <exception>

#include <QPointer>
#include <QVariantMap>

#include "platform/diagnostics.h"
#include "platform/window_channel.h"

namespace {

// The slot is a function-local static, made on first use. QPointer clears itself when the channel
// object is destroyed, so channel() then returns null without anyone calling setChannel.
QPointer<WindowChannel> &installed()
{
    static QPointer<WindowChannel> channel;
    return channel;
}

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// One call through the installed channel; throws WindowChannelError when there is none.
QCoro::Task<QVariant> callHost(QString method, QVariantMap arguments)
{
    // The slot is read at call time, so setChannel may swap the channel between two calls without
    // affecting either.
    WindowChannel *channel = installed().data();
    if (!channel)
        throw WindowChannelError(
            QStringLiteral("no host serves %1").arg(QLatin1String(WindowChannel::kName)).toStdString());
    co_return co_await channel->call(std::move(method), std::move(arguments));
}

} // namespace

void DesktopWindow::setChannel(WindowChannel *channel)
{
    installed() = channel;
}

WindowChannel *DesktopWindow::channel()
{
    return installed().data();
}

QCoro::Task<bool> DesktopWindow::present()
{
    std::exception_ptr error;
    try {
        // Example: an invalid or null answer reads as true and a bool reads as itself. Any other
        // type, such as a string, is thrown here and then logged like a channel failure, so the
        // result is still true.
        const QVariant value = co_await callHost(QStringLiteral("present"), {});
        if (!value.isValid() || value.isNull())
            co_return true;
        if (value.typeId() == QMetaType::Bool)
            co_return value.toBool();
        throw WindowChannelError(
            QStringLiteral("present answered %1, not a bool").arg(QLatin1String(value.typeName())).toStdString());
    } catch (...) {
        error = std::current_exception();
    }
    diag::line(QStringLiteral("window present failed: ") + errorText(error));
    co_return true;
}

QCoro::Task<> DesktopWindow::fitTo(int w, int h)
{
    std::exception_ptr error;
    try {
        QVariantMap size;
        size.insert(QStringLiteral("w"), w);
        size.insert(QStringLiteral("h"), h);
        co_await callHost(QStringLiteral("fit"), size);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    diag::line(QStringLiteral("window fit failed: ") + errorText(error));
}

QCoro::Task<> DesktopWindow::hide()
{
    std::exception_ptr error;
    try {
        co_await callHost(QStringLiteral("hide"), {});
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    diag::line(QStringLiteral("window hide failed: ") + errorText(error));
}
