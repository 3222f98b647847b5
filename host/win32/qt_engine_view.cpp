// Windows program only; see qt_engine_view.h.
#include "win32/qt_engine_view.h"

#ifdef Q_OS_WIN

#include <utility>

#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QTimer>
#include <QWindow>
#include <QtGui/private/qfontdatabase_p.h>

#include "platform/diagnostics.h"

namespace {

QtEngineView* currentView = nullptr;

// Qt's event dispatcher on Windows lives on this thread's message queue, so the host's window
// messages and Qt's events share one loop. Qt gets the program's name only: the program's own
// arguments are not Qt's options ("-reverse" or "-style" must change nothing).
QApplication* application()
{
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return existing;
    static char name[] = "vornell";
    static char* argv[] = {name, nullptr};
    static int argc = 1;
    return new QApplication(argc, argv);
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
    if (!parent || !application())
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
    // The host gives pixels; Qt lays out in logical units, so the first frame is laid out at the
    // size it is shown at (at 150 % a pixel size would lay it out half as large again).
    const qreal ratio = _hostWindow->devicePixelRatio() > 0 ? _hostWindow->devicePixelRatio() : 1.0;
    _root->setGeometry(0, 0, qRound(width / ratio), qRound(height / ratio));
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
    // Qt reads the installed fonts once; a font added or removed since is only seen once that
    // list is dropped. The application's font stays the theme's: texts are drawn again with it.
    QFontDatabasePrivate::instance()->invalidate();
    diag::line(QStringLiteral("installed fonts changed; the font list is read again"));
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget* widget : widgets) {
        widget->updateGeometry();
        widget->update();
    }
}

void QtEngineView::setMethodHandler(const std::string& channel, MethodHandler handler)
{
    if (handler)
        _handlers[channel] = std::move(handler);
    else
        _handlers.erase(channel);
}

#endif
