// The floor for the program benchmarks: the least a Qt Widgets program doing vornell's job
// costs. A tray icon with a menu, a hidden window that comes up with the alarm's title when a
// ring frame arrives and hides again on Return, and a live WebSocket to the hub with the same
// 60 s ping and a fixed 2 s reconnect. No store, no keyring, no sound, no theme.
// Usage: bench_floor_tray LINK_URL   (ws://127.0.0.1:PORT/v1/device/ws?token=...&since=0)

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebSocket>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

QIcon trayIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0xE0, 0x5A, 0x2B));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    return QIcon(pixmap);
}

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_floor_tray LINK_URL\n");
        return 2;
    }
    const QUrl linkUrl(QString::fromLocal8Bit(argv[1]));

    QWidget window;
    window.setWindowTitle(QStringLiteral("Floor"));
    auto *title = new QLabel(&window);
    auto *acknowledge = new QPushButton(QStringLiteral("Acknowledge"), &window);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(title);
    layout->addWidget(acknowledge);
    acknowledge->setDefault(true);
    QObject::connect(acknowledge, &QPushButton::clicked, &window, &QWidget::hide);
    // Created but not shown, as the program's window is while it waits in the tray.
    window.winId();

    QMenu menu;
    QAction *listening = menu.addAction(QStringLiteral("Listening"));
    listening->setCheckable(true);
    listening->setChecked(true);
    QObject::connect(menu.addAction(QStringLiteral("Open")), &QAction::triggered, &window, &QWidget::show);
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);
    QSystemTrayIcon tray(trayIcon());
    tray.setToolTip(QStringLiteral("Floor"));
    tray.setContextMenu(&menu);
    tray.show();

    QWebSocket socket;
    QTimer ping;
    ping.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ping, &QTimer::timeout, &socket, [&socket] { socket.sendTextMessage(QStringLiteral(R"({"t":"ping"})")); });
    QTimer reconnect;
    reconnect.setSingleShot(true);
    QObject::connect(&reconnect, &QTimer::timeout, &socket, [&] { socket.open(linkUrl); });
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&] {
        ping.start(60000);
        say("live");
    });
    QObject::connect(&socket, &QWebSocket::disconnected, &socket, [&] {
        ping.stop();
        reconnect.start(2000);
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &window, [&](const QString &text) {
        const Json frame = Json::parse(text.toStdString(), nullptr, false);
        if (!frame.is_object() || frame.value("t", std::string()) != "ring" || frame.value("replay", false))
            return;
        const std::string id = frame.value("id", std::string());
        title->setText(QString::fromStdString(frame.value("title", std::string())));
        window.show();
        window.raise();
        window.activateWindow();
        acknowledge->setFocus();
        std::printf("show %s\n", id.c_str());
        std::fflush(stdout);
    });
    socket.open(linkUrl);
    return QApplication::exec();
}
