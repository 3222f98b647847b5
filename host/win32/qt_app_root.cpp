// Windows program only: the application module's entry and its side of the window channel.
#include <QtGlobal>

#ifdef Q_OS_WIN

#include <QApplication>
#include <QIcon>
#include <QMetaType>
#include <QPointer>
#include <QVBoxLayout>

#include "main/entry.h"
#include "main/ostrel_app.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/window_channel.h"
#include "services/background.h"
#include "services/desktop_window.h"
#include "win32/qt_engine_view.h"

namespace {

// Values as the host's method encoding carries them: sizes must arrive as 32-bit integers.
EncodableValue encode(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
        return std::int32_t(value.toInt());
    case QMetaType::LongLong:
        return std::int64_t(value.toLongLong());
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::QVariantMap: {
        EncodableMap map;
        const QVariantMap source = value.toMap();
        for (auto entry = source.begin(); entry != source.end(); ++entry)
            map[entry.key().toStdString()] = encode(entry.value());
        return map;
    }
    default:
        return {};
    }
}

QVariant decode(const EncodableValue& value)
{
    if (const auto* b = std::get_if<bool>(&value))
        return *b;
    if (const auto* i = std::get_if<std::int32_t>(&value))
        return int(*i);
    if (const auto* l = std::get_if<std::int64_t>(&value))
        return qlonglong(*l);
    if (const auto* d = std::get_if<double>(&value))
        return *d;
    if (const auto* s = std::get_if<std::string>(&value))
        return QString::fromStdString(*s);
    return {};
}

// The host serves the channel on the same thread, so every call is answered before it returns.
class EngineWindowChannel final : public WindowChannel {
public:
    QCoro::Task<WindowReply> invoke(QString method, QVariantMap arguments) override
    {
        MethodCall call{method.toStdString(), encode(QVariant(arguments))};
        const std::optional<MethodReply> reply = QtEngineView::invoke(kName, call);
        if (!reply)
            co_return WindowReply::notImplemented();
        switch (reply->kind) {
        case MethodReply::Kind::success:
            co_return WindowReply::success(decode(reply->value));
        case MethodReply::Kind::error:
            co_return WindowReply::error(QString::fromStdString(reply->errorCode),
                                         QString::fromStdString(reply->errorMessage));
        case MethodReply::Kind::notImplemented:
            break;
        }
        co_return WindowReply::notImplemented();
    }
};

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/assets/icons/vornell-%1.png").arg(size), QSize(size, size));
    return icon;
}

// A store that cannot be opened ends the program with status 1, as on Linux.
QCoro::Task<> fillRoot(QPointer<QWidget> root)
{
    QString failure;
    try {
        startDesktopTray();
        Store store = co_await openStoreWhenReady(Clock::system(), desktopStoreWaitHooks());
        // The window may have closed while the keyring was waited for.
        if (root)
            root->layout()->addWidget(new OstrelApp(store, desktopShellServices()));
        co_return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    diag::line(QStringLiteral("application start failed: ") + failure);
    QCoreApplication::exit(1);
}

}

QWidget* createApplicationRoot(const std::vector<std::string>&)
{
    QApplication::setApplicationDisplayName(QStringLiteral("Vornell"));
    QApplication::setWindowIcon(applicationIcon());
    // The window only hides when closed; the program lives in the tray until its Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    diag::install();

    static EngineWindowChannel channel;
    DesktopWindow::setChannel(&channel);

    auto* root = new QWidget;
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    runInBackground(fillRoot(root), QStringLiteral("application start failed: "));
    return root;
}

#endif
