#include "linux_host_window.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "linux_window_channel.h"
#include "platform/diagnostics.h"

namespace {

constexpr Qt::WindowStates kPlacedStates = Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen;

// The frame the window manager draws around the client area; none before the window is framed.
QMargins frameOf(const QWidget &window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// With timing marks on: when the window's paints (an expose, or the updates Qt batches) begin
// and end, the flush to the server included.
class PaintTiming : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (m_inside || (type != QEvent::Expose && type != QEvent::UpdateRequest))
            return false;
        const bool expose = type == QEvent::Expose;
        diag::mark(expose ? "window-expose-begin" : "window-update-begin");
        m_inside = true;
        watched->event(event);
        m_inside = false;
        diag::mark(expose ? "window-expose-end" : "window-update-end");
        return true;
    }

private:
    bool m_inside = false;
};

} // namespace

LinuxHostWindow::LinuxHostWindow(QWidget *parent)
    : QWidget(parent, Qt::Window), _channel(std::make_unique<LinuxWindowChannel>(*this))
{
    setWindowTitle(QStringLiteral("Vornell"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

LinuxHostWindow::~LinuxHostWindow() = default;

bool LinuxHostWindow::createWindow()
{
    // Qt places widgets in device-independent pixels and applies the screen's scale itself, so
    // the logical units go in unchanged.
    resize(kSize);
    move(kOrigin);
    winId();
    if (diag::timingOn() && windowHandle())
        windowHandle()->installEventFilter(new PaintTiming(this));
    return windowHandle() && windowHandle()->handle();
}

void LinuxHostWindow::setContent(QWidget *content)
{
    if (content == _content)
        return;
    delete _content.data();
    _content = content;
    if (content)
        layout()->addWidget(content);
}

WindowChannel &LinuxHostWindow::channel()
{
    return *_channel;
}

bool LinuxHostWindow::present()
{
    diag::mark("window-present");
    const bool wasVisible = isVisible();
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    // The window manager may refuse the focus (focus-stealing prevention); then make the
    // person see the window instead, until it becomes active.
    const int serial = ++_presentSerial;
    QTimer::singleShot(kFocusGraceMs, this, [this, serial] {
        if (serial == _presentSerial)
            _checkFocus();
    });
    return wasVisible;
}

void LinuxHostWindow::_checkFocus()
{
    if (!isVisible() || isActiveWindow())
        return;
    QApplication::alert(this, 0);
    Q_EMIT attentionRequested();
}

void LinuxHostWindow::fitTo(int w, int h)
{
    if (w < 1 || h < 1)
        return;
    if (!_fitSaved) {
        _savedState = windowState() & kPlacedStates;
        _savedGeometry = _savedState ? normalGeometry() : geometry();
        if (!_savedGeometry.isValid())
            _savedGeometry = geometry();
        _fitSaved = true;
    }
    if (windowState() & kPlacedStates)
        setWindowState(windowState() & ~kPlacedStates);

    const QMargins frame = frameOf(*this);
    const qint64 outerWidth = qint64(w) + frame.left() + frame.right();
    const qint64 outerHeight = qint64(h) + frame.top() + frame.bottom();
    const QScreen *display = screen();
    if (!display) {
        setGeometry(QRect(_savedGeometry.topLeft(), QSize(w, h)));
        return;
    }
    const QRect available = display->availableGeometry();
    const int width = int(std::min<qint64>(outerWidth, available.width()));
    const int height = int(std::min<qint64>(outerHeight, available.height()));
    const QRect outer(available.left() + (available.width() - width) / 2,
                      available.top() + (available.height() - height) / 2, width, height);
    QRect client = outer.marginsRemoved(frame);
    client.setSize(client.size().expandedTo(QSize(1, 1)));
    setGeometry(client);
}

void LinuxHostWindow::unfit()
{
    if (!_fitSaved)
        return;
    _fitSaved = false;
    setGeometry(_savedGeometry);
    // Qt keeps a hidden widget's geometry to itself until it is shown, and the server's answer
    // to the fit, still on its way, would then overwrite it. Tell the server now, after the fit.
    if (!isVisible() && windowHandle())
        windowHandle()->setGeometry(_savedGeometry);
    // A maximised window gets its normal place back first, so un-maximising later lands there.
    if (_savedState)
        setWindowState(windowState() | _savedState);
}

void LinuxHostWindow::hideAndUnfit()
{
    hide();
    unfit();
}

void LinuxHostWindow::closeEvent(QCloseEvent *event)
{
    // The program lives on in the tray; only its Quit ends it.
    event->ignore();
    hideAndUnfit();
}
