#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "models/json_util.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "services/alarm_runtime.h"
#include "services/alarm_services.h"
#include "services/alarm_window_fit.h"
#include "services/link_status.h"
#include "services/ringer.h"
#include "services/store.h"
#include "theme/theme_mode.h"
#include "ui/alarm_overlay.h"
#include "ui/home_screen.h"
#include "ui/pair_screen.h"

class DesktopTray;
class WakeLock;

// What the shell is built on; the entry wires the real ones once per process, tests their fakes.
struct ShellServices {
    AlarmServices alarm;
    DesktopTray *tray = nullptr;
    WakeLock *wakeLock = nullptr;
    // Makes the one runtime (default: the in-process one).
    std::function<std::unique_ptr<AlarmRuntime>(AlarmServices)> makeRuntime;
    // Asks the platform to close the application's screen; nothing on the desktop.
    std::function<void()> popScreen;
};

// The one screen of the application: the pair screen or the home screen, with the alarm card
// laid over it while an alarm is on. It owns the alarm runtime, receives every service message,
// and drives the tray and the window for alarms.
class OstrelShell : public QWidget {
    Q_OBJECT
public:
    enum class Lifecycle { resumed, inactive, hidden, paused };
    // How long Quit waits for the store's last writes before the process ends.
    static constexpr qint64 kQuitWriteWaitMs = 2000;

    OstrelShell(Store store, ThemeMode themeMode, std::function<void(ThemeMode)> onThemeMode,
                ShellServices services, QWidget *parent = nullptr);
    ~OstrelShell() override;

    // The root changed the theme mode: passed on to the home screen.
    void setThemeMode(ThemeMode mode);

    // State, for tests.
    bool isPaired() const { return _paired; }
    const LinkStatus &status() const { return _status; }
    bool isListening() const { return _listening; }
    const std::optional<ActiveAlarm> &active() const { return _active; }
    bool ownsScreen() const { return _ownsScreen; }
    bool raisedWindow() const { return _raisedWindow; }
    bool isFinishing() const { return _finishing; }
    bool hasTimer() const { return _timer != nullptr; }
    AlarmRuntime *runtime() const { return _runtime.get(); }
    AlarmOverlay *overlay() const { return _overlay; }
    PairScreen *pairScreen() const { return _pairScreen; }
    HomeScreen *homeScreen() const { return _homeScreen; }

    void _onServiceData(const Json &message);
    QCoro::Task<> _showAlarm(Json message);
    void _dismissAlarm(bool byUser = false);
    QCoro::Task<> _setListening(bool on);
    QCoro::Task<> _onPaired();
    QCoro::Task<> _onUnpaired();
    QCoro::Task<> _goLive();
    QCoro::Task<> _startAlarm();
    void _onLifecycle(Lifecycle state);
    static Lifecycle lifecycleFor(Qt::ApplicationState state);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _startUp();
    AlarmRuntime &_ensureRuntime();
    AlarmWindowFit &_ensureWindowFit();
    void _redraw();
    void _restoreScreen();
    void _focusScreen();
    void _setTimer(ClockTimer *timer);
    void _cancelTimer();
    void _afterNextFrame(std::function<void()> step);
    QCoro::Task<> _presentForAlarm();
    QCoro::Task<> _afterFirstFrame();
    QCoro::Task<> _quit();
    void _send(Json message);

    Store _store;
    ThemeMode _themeMode;
    std::function<void(ThemeMode)> _onThemeMode;
    ShellServices _services;

    bool _paired = false;
    // Started hidden: the screen underneath is built when the window is first shown without a card.
    bool _screenWaits = false;
    // Hides the screen underneath under a picture while a card covers it in a window raised
    // for the card, and brings it back after.
    void _placeScreen();
    LinkStatus _status;
    bool _listening = true;
    std::optional<ActiveAlarm> _active;
    QPointer<ClockTimer> _timer;
    bool _ownsScreen = false;
    bool _raisedWindow = false;
    bool _finishing = false;
    Lifecycle _lifecycle = Lifecycle::resumed;
    std::unique_ptr<AlarmRuntime> _runtime;
    std::optional<AlarmRuntime::ListenerId> _listener;
    std::unique_ptr<AlarmWindowFit> _windowFit;
    // "answered" ids heard while a ring waited for the store: that alarm is not shown after all.
    int _pendingShows = 0;
    QSet<QString> _answeredWhilePending;
    // Listening switches run one at a time, each bringing the runtime to the latest wish.
    std::shared_ptr<AsyncMutex> _listeningLock = std::make_shared<AsyncMutex>();
    bool _runtimeListening = true;

    QPointer<PairScreen> _pairScreen;
    QPointer<HomeScreen> _homeScreen;
    QPointer<AlarmOverlay> _overlay;
    QPointer<QWidget> _focusBeforeAlarm;
    std::vector<std::function<void()>> _frameSteps;
    QMetaObject::Connection _lifecycleConnection;
};
