#include "main/ostrel_shell.h"

#include <exception>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLineEdit>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>

#include "models/chime_spec.h"
#include "models/ring_event.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/wake_lock.h"
#include "services/background.h"
#include "services/desktop_tray.h"
#include "services/desktop_window.h"
#include "ui/alarm_overlay.h"
#include "ui/home_screen.h"
#include "ui/pair_screen.h"

using namespace json_util;

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The message's "app_was_open" as it came: true, false or null (anything else as its JSON).
QString appWasOpenText(const Json &message)
{
    const Json *v = member(message, "app_was_open");
    if (!v || v->is_null())
        return QStringLiteral("null");
    return dumpText(*v);
}

Json kind(const char *t)
{
    return Json{{"t", t}};
}

} // namespace

OstrelShell::OstrelShell(Store store, ThemeMode themeMode, std::function<void(ThemeMode)> onThemeMode,
                         ShellServices services, QWidget *parent)
    : QWidget(parent)
    , _store(std::move(store))
    , _themeMode(themeMode)
    , _onThemeMode(std::move(onThemeMode))
    , _services(std::move(services))
{
    setObjectName(QStringLiteral("shell"));
    _startUp();
}

OstrelShell::~OstrelShell()
{
    QObject::disconnect(_lifecycleConnection);
    // The tray outlives the shell: its menu must not call into it any more.
    if (DesktopTray *tray = _services.tray) {
        tray->onQuit = nullptr;
        tray->onListeningChanged = nullptr;
    }
    if (_runtime && _listener)
        _runtime->unlisten(*_listener);
    _cancelTimer();
    // The screens and the card are children; they go before the runtime they may hold.
    delete _overlay;
    delete _homeScreen;
    delete _pairScreen;
}

void OstrelShell::_startUp()
{
    _lifecycleConnection = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                   [this](Qt::ApplicationState s) { _onLifecycle(lifecycleFor(s)); });
    _paired = _store.isPaired();
    AlarmRuntime &runtime = _ensureRuntime();
    _listener = runtime.listen([this](const Json &message) { _onServiceData(message); });
    if (DesktopTray *tray = _services.tray) {
        tray->onQuit = [this]() { return _quit(); };
        tray->onListeningChanged = [this](bool on) { return _setListening(on); };
        runInBackground(tray->start(), QStringLiteral("tray: start failed: "));
    }
    // Started hidden (at login, say), the screen underneath waits until the window is shown:
    // building it was a good part of the way to the tray icon and the link, and while the program
    // waits in the tray it would only hold memory. A card shown with the window needs none of it.
    _screenWaits = _paired && !isVisible();
    _redraw();
    if (_paired)
        runInBackground(_goLive(), QStringLiteral("going live failed: "));
}

void OstrelShell::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shown for a card, the screen underneath still waits: the card covers it.
    if (_overlay)
        return;
    if (_screenWaits) {
        _screenWaits = false;
        _redraw();
    } else {
        _placeScreen();
    }
}

AlarmRuntime &OstrelShell::_ensureRuntime()
{
    if (!_runtime)
        _runtime = _services.makeRuntime ? _services.makeRuntime(_services.alarm)
                                         : createAlarmRuntime(_services.alarm);
    return *_runtime;
}

AlarmWindowFit &OstrelShell::_ensureWindowFit()
{
    if (!_windowFit)
        _windowFit = std::make_unique<AlarmWindowFit>(&AlarmWindowFit::fitWindowToCard);
    return *_windowFit;
}

void OstrelShell::setThemeMode(ThemeMode mode)
{
    _themeMode = mode;
    if (_homeScreen)
        _homeScreen->setThemeMode(mode);
}

OstrelShell::Lifecycle OstrelShell::lifecycleFor(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return Lifecycle::resumed;
    case Qt::ApplicationInactive:
        return Lifecycle::inactive;
    case Qt::ApplicationHidden:
        return Lifecycle::hidden;
    case Qt::ApplicationSuspended:
        return Lifecycle::paused;
    }
    return Lifecycle::inactive;
}

void OstrelShell::_send(Json message)
{
    if (_runtime)
        _runtime->toAlarm(std::move(message));
}

QCoro::Task<> OstrelShell::_goLive()
{
    QPointer<OstrelShell> self(this);
    _send(kind("active"));
    _afterNextFrame([this] {
        runInBackground(_afterFirstFrame(), QStringLiteral("settings after start failed: "));
    });
    co_await _startAlarm();
    if (!self)
        co_return;
    _send(kind("status"));
}

QCoro::Task<> OstrelShell::_afterFirstFrame()
{
    QPointer<OstrelShell> self(this);
    NotificationService *notifications = _services.alarm.notifications;
    Store store = _store;
    co_await requestAlarmPermissions(notifications);
    if (!self)
        co_return;
    co_await syncDndBypassChannel(store);
    if (!self)
        co_return;
    _send(kind("settings"));
}

QCoro::Task<> OstrelShell::_startAlarm()
{
    QPointer<OstrelShell> self(this);
    AlarmRuntime *runtime = &_ensureRuntime();
    Store store = _store;
    std::optional<QString> failure;
    try {
        co_await runtime->start();
        co_await store.setServiceGeneration();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        diag::line(QStringLiteral("alarm runtime unavailable: ") + *failure);
}

void OstrelShell::_onServiceData(const Json &message)
{
    if (!message.is_object())
        return;
    const Json *t = member(message, "t");
    if (!t || !t->is_string())
        return;
    const std::string &what = t->get_ref<const std::string &>();
    if (what == "status") {
        if (!_listening)
            return;
        LinkStatus status;
        try {
            status = LinkStatus::fromMap(message);
        } catch (const std::exception &e) {
            diag::line(QStringLiteral("status message dropped: ") + QString::fromUtf8(e.what()));
            return;
        }
        _status = status;
        _redraw();
        if (_services.tray)
            _services.tray->setStatus(status.state);
    } else if (what == "ring") {
        // A copy: the sender's map is never changed, and the step outlives this call.
        runInBackground(_showAlarm(Json(message)), QStringLiteral("showing the alarm failed: "));
    } else if (what == "answered") {
        const Json *id = member(message, "id");
        if (!id || !id->is_string())
            return;
        const QString answered = toQString(id->get_ref<const std::string &>());
        if (_pendingShows > 0)
            _answeredWhilePending.insert(answered);
        if (!_active || answered != _active->event.id)
            return;
        _cancelTimer();
        _active.reset();
        _redraw();
        _restoreScreen();
        if (_ownsScreen) {
            _ownsScreen = false;
            if (_services.popScreen)
                _services.popScreen();
        }
    }
}

QCoro::Task<> OstrelShell::_showAlarm(Json message)
{
    QPointer<OstrelShell> self(this);
    Clock &clock = *_services.alarm.clock;
    std::optional<RingEvent> parsed;
    try {
        parsed = RingEvent::tryParse(message, clock);
    } catch (const DecodeError &) {
        co_return;
    }
    if (!parsed || parsed->isExpired(clock))
        co_return;
    const RingEvent event = *parsed;
    diag::mark("shell-ring");

    Store store = _store;
    ++_pendingShows;
    std::exception_ptr failure;
    try {
        co_await store.reload();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    diag::mark("shell-reloaded");
    const bool answeredMeanwhile = _answeredWhilePending.contains(event.id);
    if (--_pendingShows == 0)
        _answeredWhilePending.clear();
    if (failure)
        std::rethrow_exception(failure);
    if (answeredMeanwhile) {
        diag::line(QStringLiteral("show %1: answered elsewhere while loading; not shown").arg(event.id));
        co_return;
    }
    // Rings are handled side by side, so an older one's card may come ready after a newer one's:
    // it must not take the card from the newer alarm (which may need acknowledging).
    if (_active && !_finishing && event.seq > 0 && _active->event.seq > event.seq) {
        diag::line(QStringLiteral("show %1: the later alarm %2 keeps the card").arg(event.id, _active->event.id));
        co_return;
    }
    const auto chimes = _store.chimes();
    const auto found = chimes.find(event.chime);
    const ChimeSpec spec = found != chimes.end() ? found->second.spec : ChimeSpec::defaults();

    const Json *wasOpen = member(message, "app_was_open");
    _ownsScreen = !(wasOpen && wasOpen->is_boolean() && wasOpen->get<bool>());
    _finishing = false;
    diag::line(QStringLiteral("show %1: app_was_open=%2 ownsScreen=%3 requireAck=%4")
                   .arg(event.id, appWasOpenText(message), boolText(_ownsScreen), boolText(spec.notify.requireAck)));
    if (!spec.visual.isVisible()) {
        diag::line(QStringLiteral("show %1: no visual, leaving the screen alone").arg(event.id));
        co_return;
    }

    _ensureWindowFit().newCardComing();
    _active = ActiveAlarm{event, spec, clock.now()};
    _redraw();
    diag::mark("shell-card-built");
    runInBackground(_presentForAlarm(), QStringLiteral("window present failed: "));

    _cancelTimer();
    if (!spec.notify.requireAck)
        _setTimer(clock.singleShot(spec.visual.durationMs + 400, this, [this] { _dismissAlarm(false); }));
}

QCoro::Task<> OstrelShell::_presentForAlarm()
{
    QPointer<OstrelShell> self(this);
    const bool wasVisible = co_await DesktopWindow::present();
    diag::mark("shell-presented");
    if (!self || wasVisible)
        co_return;
    if (!_active) {
        // The alarm ended before the host answered: put the window back as the person had it.
        co_await DesktopWindow::hide();
        co_return;
    }
    // Raised for whichever alarm is on now: a later ring's own request found the window shown
    // already, so the hide after the last alarm is this answer's to arrange.
    _raisedWindow = true;
    _ensureWindowFit().raisedForAlarm();
}

void OstrelShell::_dismissAlarm(bool byUser)
{
    if (_finishing)
        return;
    _cancelTimer();
    Json stop = kind("stop");
    stop["byUser"] = byUser;
    _send(std::move(stop));
    if (!_ownsScreen) {
        _active.reset();
        _redraw();
    }
    _restoreScreen();
    diag::line(QStringLiteral("dismiss: ownsScreen=") + boolText(_ownsScreen));
    if (!_ownsScreen)
        return;
    _ownsScreen = false;
    _finishing = true;
    if (_services.popScreen)
        _services.popScreen();
    _setTimer(_services.alarm.clock->singleShot(3000, this, [this] {
        if (!_active || _lifecycle != Lifecycle::resumed)
            return;
        diag::line(QStringLiteral("dismiss: still resumed after 3s; clearing the overlay"));
        _finishing = false;
        _active.reset();
        _redraw();
    }));
}

void OstrelShell::_restoreScreen()
{
    if (_windowFit)
        _windowFit->reset();
    if (_raisedWindow) {
        _raisedWindow = false;
        runInBackground(DesktopWindow::hide(), QStringLiteral("window hide failed: "));
    }
}

QCoro::Task<> OstrelShell::_setListening(bool on)
{
    QPointer<OstrelShell> self(this);
    if (on == _listening)
        co_return;
    _listening = on;
    DesktopTray *tray = _services.tray;
    // Two quick switches: the second waits for the first, then brings the runtime to whatever is
    // wanted by then, so the runtime, the screen and the tray end up agreeing.
    const std::shared_ptr<AsyncMutex> lock = _listeningLock;
    AsyncMutex::Guard guard = co_await lock->lock();
    if (!self)
        co_return;
    const bool want = _listening;
    if (want != _runtimeListening) {
        _runtimeListening = want;
        if (want) {
            co_await _startAlarm();
            if (!self)
                co_return;
            _send(kind("status"));
            _send(kind("resync"));
            _send(kind("active"));
        } else {
            if (_active)
                _dismissAlarm(true);
            co_await _ensureRuntime().stop();
            if (!self)
                co_return;
            _status = LinkStatus{};
            _status.state = QStringLiteral("stopped");
            _redraw();
        }
    }
    guard.release();
    if (tray)
        co_await tray->setListening(_listening);
}

QCoro::Task<> OstrelShell::_onPaired()
{
    QPointer<OstrelShell> self(this);
    _paired = true;
    _redraw();
    co_await _goLive();
}

QCoro::Task<> OstrelShell::_onUnpaired()
{
    QPointer<OstrelShell> self(this);
    AlarmRuntime *runtime = &_ensureRuntime();
    try {
        co_await runtime->stop();
    } catch (...) {
        // The pairing is cleared all the same.
    }
    if (!self)
        co_return;
    Store store = _store;
    QString failure;
    try {
        co_await store.clearPairing();
    } catch (const std::exception &e) {
        failure = diag::redact(QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return;
    // Whatever the clearing reached, the runtime is stopped: the screen says what is true now.
    _paired = _store.isPaired();
    _status = LinkStatus{};
    if (!failure.isNull()) {
        diag::line(QStringLiteral("unpair did not finish: ") + failure);
        _status.error = QStringLiteral("Unpairing did not finish: ") + failure;
    }
    _redraw();
    if (!failure.isNull() && _pairScreen)
        _pairScreen->showError(*_status.error);
}

QCoro::Task<> OstrelShell::_quit()
{
    Clock &clock = *_services.alarm.clock;
    co_await _ensureRuntime().stop();
    // The process ends right after: what was just handed to the store (a raised cursor, a history
    // mark, a queued receipt) reaches the file first, unless the disk takes too long.
    const bool settled = co_await Store::settle(clock, kQuitWriteWaitMs);
    if (!settled)
        diag::line(QStringLiteral("quit: writes still under way after %1 ms; ending anyway").arg(kQuitWriteWaitMs));
}

void OstrelShell::_onLifecycle(Lifecycle state)
{
    const Lifecycle previous = _lifecycle;
    // Qt repeats the state it is in (every window activation says "active" again).
    if (state == previous)
        return;
    _lifecycle = state;
    if (previous == Lifecycle::resumed && (state == Lifecycle::paused || state == Lifecycle::hidden) && _active
        && _ownsScreen && !_finishing && !_active->spec.notify.requireAck) {
        diag::line(QStringLiteral("backgrounded during a self-dismissing alarm; finishing"));
        _dismissAlarm(false);
        return;
    }
    if (state == Lifecycle::resumed && _paired) {
        _send(kind("status"));
        _send(kind("resync"));
        _send(kind("active"));
    }
}

void OstrelShell::_setTimer(ClockTimer *timer)
{
    _cancelTimer();
    _timer = timer;
}

void OstrelShell::_cancelTimer()
{
    if (_timer) {
        _timer->stop();
        _timer->deleteLater();
    }
    _timer = nullptr;
}

void OstrelShell::_afterNextFrame(std::function<void()> step)
{
    // A program started hidden draws no frame; the step then runs on the next turn instead.
    if (!isVisible()) {
        QTimer::singleShot(0, this, std::move(step));
        return;
    }
    _frameSteps.push_back(std::move(step));
    update();
}

void OstrelShell::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (_frameSteps.empty())
        return;
    auto steps = std::move(_frameSteps);
    _frameSteps.clear();
    for (auto &step : steps)
        QTimer::singleShot(0, this, std::move(step));
}

void OstrelShell::_redraw()
{
    // The screen underneath: made when it changes, kept otherwise.
    if (_paired) {
        if (_pairScreen)
            _pairScreen->deleteLater();
        _pairScreen = nullptr;
        if (!_homeScreen && !_screenWaits) {
            _homeScreen = new HomeScreen(
                _store, _runtime.get(), *_services.alarm.clock, [this]() { return _onUnpaired(); }, _themeMode,
                [this](ThemeMode mode) {
                    if (_onThemeMode)
                        _onThemeMode(mode);
                },
                this);
            _homeScreen->setGeometry(rect());
            _homeScreen->show();
            // The pair screen had the focus; the keyboard goes on from the top of this one.
            if (!_overlay)
                _focusScreen();
        }
        if (_homeScreen)
            _homeScreen->setStatus(_status);
    } else {
        if (_homeScreen)
            _homeScreen->deleteLater();
        _homeScreen = nullptr;
        if (!_pairScreen) {
            _pairScreen = new PairScreen(_store, [this]() { return _onPaired(); }, *_services.alarm.clock, this);
            _pairScreen->setGeometry(rect());
            _pairScreen->show();
            if (!_overlay)
                _focusScreen();
        }
    }

    // The card on top, covering the whole window.
    if (_active) {
        const bool visualEnabled = _store.settings().visualEnabled;
        if (!_overlay) {
            // Where the keyboard was, to go back there when the card goes.
            QWidget *focused = window()->focusWidget();
            _focusBeforeAlarm = focused && isAncestorOf(focused) ? focused : nullptr;
            _overlay = new AlarmOverlay(*_active, visualEnabled, *_services.alarm.clock, *_services.wakeLock, this);
            connect(_overlay, &AlarmOverlay::dismissRequested, this, [this](bool byUser) { _dismissAlarm(byUser); });
            connect(_overlay, &AlarmOverlay::measured, this, [this](QSize size) {
                if (_windowFit)
                    _windowFit->measured(QSizeF(size));
            });
            _overlay->setGeometry(rect());
            _overlay->show();
            _placeScreen();
        } else {
            if (_overlay->alarm().event.id != _active->event.id || _overlay->alarm().startedAt != _active->startedAt)
                _overlay->setAlarm(*_active);
            _overlay->setVisualEnabled(visualEnabled);
        }
        _overlay->raise();
        if (_overlay->acknowledgeButton())
            _overlay->acknowledgeButton()->setFocus(Qt::OtherFocusReason);
    } else if (_overlay) {
        // Later: the card may be the sender of the signal that brought us here.
        _overlay->hide();
        _overlay->deleteLater();
        _overlay = nullptr;
        _placeScreen();
        // Hiding the card took the focus with it; without this no key would reach the screen.
        QWidget *back = _focusBeforeAlarm;
        _focusBeforeAlarm = nullptr;
        if (back && back->isVisible() && back->isEnabled() && back->focusPolicy() != Qt::NoFocus)
            back->setFocus(Qt::OtherFocusReason);
        else
            _focusScreen();
    }
}

void OstrelShell::_placeScreen()
{
    QWidget *screen = _homeScreen ? static_cast<QWidget *>(_homeScreen.data()) : _pairScreen.data();
    if (!screen)
        return;
    if (_overlay) {
        // A window hidden when the card comes is raised and fitted to it: under the card the
        // screen is then a picture, hidden, so it is not laid out again at the card's size. A
        // window already up keeps its live screen under the scrim.
        if (!screen->isHidden() && !isVisible()) {
            QPointer<QWidget> under(screen);
            _overlay->setBackdrop([under] { return under ? under->grab() : QPixmap(); });
            screen->hide();
        }
    } else if (screen->isHidden() && !_raisedWindow) {
        // A window raised for the card hides again: the screen comes back when it is next shown.
        screen->show();
    }
}

void OstrelShell::_focusScreen()
{
    if (_pairScreen) {
        // The address is filled in already; the code is what the person types.
        _pairScreen->codeField()->setFocus(Qt::OtherFocusReason);
    } else if (_homeScreen) {
        // The first control of the screen, where a Tab from the top would land.
        _homeScreen->refreshButton()->setFocus(Qt::OtherFocusReason);
    }
}

void OstrelShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    for (QWidget *w : {static_cast<QWidget *>(_pairScreen.data()), static_cast<QWidget *>(_homeScreen.data()),
                       static_cast<QWidget *>(_overlay.data())})
        if (w)
            w->setGeometry(rect());
}
