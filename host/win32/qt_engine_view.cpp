// Windows build only; see qt_engine_view.h.
#include "win32/qt_engine_view.h"

#ifdef Q_OS_WIN

#include <utility>

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QTimer>

namespace {

QtEngineView* currentView = nullptr;

// Qt's event dispatcher on Windows lives on this thread's message queue, so the host's own
// message loop also runs Qt's events and timers.
QApplication* application(const std::vector<std::string>& arguments)
{
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return existing;
    static std::vector<std::string> storage;
    static std::vector<char*> argv;
    static int argc = 0;
    storage = arguments;
    storage.insert(storage.begin(), "vornell");
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argc = static_cast<int>(argv.size());
    return new QApplication(argc, argv.data());
}

}

// Runs the next-frame callback once, after the root's next paint has reached the screen.
class QtEngineView::FrameWatcher : public QObject {
public:
    std::function<void()> callback;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && callback) {
            QTimer::singleShot(0, this, [this] {
                if (auto pending = std::exchange(callback, nullptr))
                    pending();
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

std::unique_ptr<EngineView> QtEngineView::create(int width, int height, const EngineProject& project)
{
    if (!application(project.entryArguments))
        return nullptr;
    QWidget* root = createApplicationRoot(project.entryArguments);
    if (!root)
        return nullptr;
    return std::make_unique<QtEngineView>(root, width, height);
}

std::optional<MethodReply> QtEngineView::invoke(const std::string& channel, const MethodCall& call)
{
    std::optional<MethodReply> reply;
    auto result = std::make_unique<MethodResult>([&reply](const MethodReply& r) { reply = r; });
    if (!currentView) {
        result->notImplemented();
        return reply;
    }
    const auto handler = currentView->_handlers.find(channel);
    if (handler == currentView->_handlers.end()) {
        result->notImplemented();
        return reply;
    }
    MethodHandler callHandler = handler->second;
    callHandler(call, std::move(result));
    return reply;
}

QtEngineView::QtEngineView(QWidget* root, int width, int height)
    : _root(root), _frameWatcher(std::make_unique<FrameWatcher>())
{
    currentView = this;
    _root->setWindowFlag(Qt::FramelessWindowHint);
    _root->resize(width, height);
    _root->installEventFilter(_frameWatcher.get());
    _root->show();
}

QtEngineView::~QtEngineView()
{
    if (currentView == this)
        currentView = nullptr;
    delete _root.data();
}

HWND QtEngineView::nativeWindow() const
{
    return _root ? reinterpret_cast<HWND>(_root->winId()) : nullptr;
}

void QtEngineView::setNextFrameCallback(std::function<void()> callback)
{
    _frameWatcher->callback = std::move(callback);
}

void QtEngineView::forceRedraw()
{
    if (_root)
        _root->update();
}

void QtEngineView::reloadSystemFonts()
{
    QApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
}

void QtEngineView::setMethodHandler(const std::string& channel, MethodHandler handler)
{
    if (handler)
        _handlers[channel] = std::move(handler);
    else
        _handlers.erase(channel);
}

#endif
