// Windows program only; see qt_engine_view.h.
#include "win32/qt_engine_view.h"

#ifdef Q_OS_WIN

#include <utility>

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QPixmap>
#include <QTimer>
#include <QWindow>

namespace {

QtEngineView* currentView = nullptr;

// Qt's event dispatcher on Windows lives on this thread's message queue, so the host's window
// messages and Qt's events share one loop.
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

// Runs the next-frame callback once, after the root has really been painted.
class QtEngineView::FrameWatcher : public QObject {
public:
    std::function<void()> callback;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && callback) {
            // After the paint has finished, not from inside it.
            QTimer::singleShot(0, this, [this] {
                if (auto pending = std::exchange(callback, nullptr))
                    pending();
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

std::unique_ptr<EngineView> QtEngineView::create(HWND parent, int width, int height, const EngineProject& project)
{
    if (!parent || !application(project.entryArguments))
        return nullptr;
    QWidget* root = createApplicationRoot(project.entryArguments);
    if (!root)
        return nullptr;
    return std::make_unique<QtEngineView>(root, parent, width, height);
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

QtEngineView::QtEngineView(QWidget* root, HWND parent, int width, int height)
    : _root(root), _frameWatcher(std::make_unique<FrameWatcher>())
{
    currentView = this;
    // Qt makes the native window a WS_CHILD of the host window from its creation, so it is never
    // a top-level that could flash or be placed in screen coordinates.
    _root->setProperty("_q_embedded_native_parent_handle", QVariant::fromValue(WId(parent)));
    _root->setWindowFlag(Qt::FramelessWindowHint);
    _root->setAttribute(Qt::WA_NativeWindow);
    _root->installEventFilter(_frameWatcher.get());
    _root->createWinId();
    // And Qt knows the host window as the parent: positions are relative to its client area and
    // DPI changes of the host reach the view as its own.
    _hostWindow = QWindow::fromWinId(WId(parent));
    if (QWindow* own = _root->windowHandle())
        own->setParent(_hostWindow);
    _root->setGeometry(0, 0, width, height);
    // Visible as a child; nothing shows until the host shows its window.
    _root->show();
}

QtEngineView::~QtEngineView()
{
    if (currentView == this)
        currentView = nullptr;
    delete _root.data();
    // The foreign wrapper never owns the host's window; deleting it leaves the HWND alone.
    delete _hostWindow;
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
    if (!_root)
        return;
    QWindow* own = _root->windowHandle();
    if (own && own->isExposed()) {
        _root->update();
        return;
    }
    // A child of a hidden window is never exposed, so Qt would never paint it and the host would
    // wait for a first frame forever. Render the whole tree off screen instead: the same paint
    // code runs, and the frame watcher sees its paint.
    (void)_root->grab();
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
