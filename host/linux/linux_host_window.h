#pragma once

#include <memory>

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

class LinuxWindowChannel;
class WindowChannel;

// The program's one top-level window. Closing it only hides it (and puts back its size from
// before a fit); the application asks it to present, fit, unfit and hide through the window
// channel it serves in this process.
class LinuxHostWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QPoint kOrigin{10, 10};
    static constexpr QSize kSize{1280, 720};
    // How long the window manager may take to hand over the focus before the window asks for
    // attention instead.
    static constexpr int kFocusGraceMs = 400;

    explicit LinuxHostWindow(QWidget *parent = nullptr);
    ~LinuxHostWindow() override;

    // Makes the native window, hidden, titled "Vornell" at kOrigin with kSize. False when the
    // windowing system gives none.
    bool createWindow();

    // The application's root widget, filling the window; the window owns it. Replaces (and
    // deletes) the previous one.
    void setContent(QWidget *content);
    QWidget *content() const { return _content.data(); }

    // The channel "com.kestrine.vornell/window", answered by this window.
    WindowChannel &channel();

    // Shows the window (restored if minimised), raises and activates it; asks for attention if
    // the focus does not come. True when the window was visible before.
    bool present();
    // Sizes the client area to w × h logical units, centred in the screen's available area and
    // no larger than it. The first fit remembers the place, size and state to go back to.
    void fitTo(int w, int h);
    // Back to where the window was before the first fit; nothing without a fit.
    void unfit();
    // Hides, then unfits.
    void hideAndUnfit();

    bool isFitted() const { return _fitSaved; }

Q_SIGNALS:
    // The window manager refused the focus on present; the window asked for attention.
    void attentionRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void _checkFocus();

    std::unique_ptr<LinuxWindowChannel> _channel;
    QPointer<QWidget> _content;
    bool _fitSaved = false;
    QRect _savedGeometry;
    Qt::WindowStates _savedState;
    int _presentSerial = 0;
};
