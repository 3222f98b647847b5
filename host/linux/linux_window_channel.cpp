/*
 * Maps window channel calls onto the host window: present, fit, unfit and hide, each answered at
 * once and wrapped in a coroutine only to fit the channel interface. Any other method is answered
 * as not implemented.
 */
#include "linux_window_channel.h"

#include <limits>

#include "linux_host_window.h"

LinuxWindowChannel::LinuxWindowChannel(LinuxHostWindow &window) : _window(window) {}

QCoro::Task<WindowReply> LinuxWindowChannel::invoke(QString method, QVariantMap arguments)
{
    co_return handle(method, arguments);
}

WindowReply LinuxWindowChannel::handle(const QString &method, const QVariantMap &arguments)
{
    // The reply says whether the window was already visible.
    if (method == QLatin1String("present"))
        return WindowReply::success(_window.present());
    if (method == QLatin1String("fit")) {
        const std::optional<int> w = fitSide(arguments, QStringLiteral("w"));
        const std::optional<int> h = fitSide(arguments, QStringLiteral("h"));
        // A missing or unusable side replies false and leaves the window as it is.
        if (!w || !h)
            return WindowReply::success(false);
        _window.fitTo(*w, *h);
        return WindowReply::success(true);
    }
    if (method == QLatin1String("unfit")) {
        _window.unfit();
        return WindowReply::success(true);
    }
    if (method == QLatin1String("hide")) {
        _window.hideAndUnfit();
        return WindowReply::success(true);
    }
    return WindowReply::notImplemented();
}

std::optional<int> LinuxWindowChannel::fitSide(const QVariantMap &arguments, const QString &key)
{
    const auto entry = arguments.constFind(key);
    if (entry == arguments.constEnd())
        return std::nullopt;
    const QVariant &value = *entry;
    constexpr qint64 largest = std::numeric_limits<qint32>::max();
    // Only integer types qualify: a double such as 640.0 or the text "640" reaches default and is
    // rejected.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short: {
        const qint64 side = value.toLongLong();
        // 1 to 2147483647 is accepted; 0, negatives and larger values give nullopt.
        if (side >= 1 && side <= largest)
            return int(side);
        return std::nullopt;
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort: {
        // Unsigned values are compared unsigned, so a huge one is not read as negative.
        const quint64 side = value.toULongLong();
        if (side >= 1 && side <= quint64(largest))
            return int(side);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}
