#pragma once

#include <optional>

#include "platform/window_channel.h"

class LinuxHostWindow;

// The window channel served in this process by the host window. Each call is answered at once.
class LinuxWindowChannel final : public WindowChannel {
    Q_OBJECT
public:
    explicit LinuxWindowChannel(LinuxHostWindow &window);

    QCoro::Task<WindowReply> invoke(QString method, QVariantMap arguments) override;

    // The reply of invoke, without the coroutine.
    WindowReply handle(const QString &method, const QVariantMap &arguments);

    // A fit side qualifies only as an integer of at least 1 that fits in 32 bits: a text, a
    // real or a bool is the caller's mistake and must not move the window.
    static std::optional<int> fitSide(const QVariantMap &arguments, const QString &key);

private:
    LinuxHostWindow &_window;
};
