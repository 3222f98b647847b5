/*
 * Turns an invoke reply into a value or a WindowChannelError: code "E" with message "m" reads "E:
 * m", either one alone stands as it is, and both empty give a fixed text; notImplemented, or any
 * other kind, falls through to the throw naming method and channel.
 */
#include "platform/window_channel.h"

QCoro::Task<QVariant> WindowChannel::call(QString method, QVariantMap arguments)
{
    const WindowReply reply = co_await invoke(method, std::move(arguments));
    switch (reply.kind) {
    case WindowReply::Kind::success:
        co_return reply.value;
    case WindowReply::Kind::error: {
        const QString text = reply.errorCode.isEmpty() ? reply.errorMessage
                             : reply.errorMessage.isEmpty()
                                 ? reply.errorCode
                                 : reply.errorCode + QStringLiteral(": ") + reply.errorMessage;
        throw WindowChannelError(text.isEmpty() ? std::string("error reply without a message") : text.toStdString());
    }
    case WindowReply::Kind::notImplemented:
        break;
    }
    throw WindowChannelError(
        QStringLiteral("no implementation of \"%1\" on %2").arg(method, QLatin1String(kName)).toStdString());
}
