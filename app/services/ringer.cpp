/*
 * Rings alarms and keeps notifications in step with them. ring sorts each event into one of three
 * outcomes: silent (stale), suppressed (muted) or rang. For a rang event it stops the active
 * alarm, posts a notification, starts audio and vibration in the background and arms a ring timer;
 * every outcome is written to the store. stop ends the active alarm and cancels, releases or
 * leaves its notification according to fateOnStop. m_alarmSerial and m_playGeneration let steps
 * that resume after an await find out that a stop or a newer alarm came in the meantime. Late
 * events are collected into a debounced missed notice, and free functions record dismissals, sync
 * do-not-disturb state and run the permission steps.
 */
#include "services/ringer.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "models/alert_record.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/notification_request.h"
#include "platform/notification_service.h"
#include "services/background.h"
#include "services/dnd_access.h"
#include "services/tone_synth.h"

namespace {

// These are the notification channel ids. channelFor picks the critical or the alerts id, and
// channelNameFor maps each id to the name shown with it.
const QString kAlertsChannel = QStringLiteral("vornell_alerts");
const QString kCriticalChannel = QStringLiteral("vornell_critical");
const QString kLinkLostChannel = QStringLiteral("vornell_link_lost");
const QString kDefaultAsset = QStringLiteral("sounds/chime.wav");
const QString kMissedTitle = QStringLiteral("Missed alert");
const QString kJoiner = QStringLiteral(" · ");

// Turns a caught exception into log text: the message of a std::exception, or a fixed phrase for
// anything else.
QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Any id other than the alerts and link-lost ones, including the critical id, gets the critical
// name.
QString channelNameFor(const QString &channelId)
{
    if (channelId == kAlertsChannel)
        return QStringLiteral("Alerts");
    if (channelId == kLinkLostChannel)
        return QStringLiteral("Listening stopped");
    return QStringLiteral("Critical alerts");
}

// The missed notices sound like the alarm notification does (not at all) and carry nothing else.
NotificationRequest missedRequest(QString title, QString body, QString payload)
{
    NotificationRequest request;
    request.title = std::move(title);
    request.body = std::move(body);
    request.payload = std::move(payload);
    request.silent = true;
    return request;
}

} // namespace

// Gives the reason stored in a receipt: "silent" yields "expired" and "suppressed" yields "muted".
// "rang", or any other name, yields no reason.
std::optional<QString> ringOutcomeReason(const QString &outcomeName)
{
    if (outcomeName == QLatin1String("silent"))
        return QStringLiteral("expired");
    if (outcomeName == QLatin1String("suppressed"))
        return QStringLiteral("muted");
    return std::nullopt;
}

QString ringOutcomeName(RingOutcome outcome)
{
    switch (outcome) {
    case RingOutcome::rang:
        return QStringLiteral("rang");
    case RingOutcome::silent:
        return QStringLiteral("silent");
    case RingOutcome::suppressed:
        return QStringLiteral("suppressed");
    }
    // This is reached only for a value outside the enum's three.
    return QStringLiteral("rang");
}

QString ActiveAlarm::headline() const
{
    const QString text = event.render(spec.visual.text);
    // When the visual text renders empty, the event's chime text stands in.
    return text.isEmpty() ? event.chime : text;
}

QString ActiveAlarm::detail() const
{
    return event.render(spec.notify.body);
}

Ringer::Ringer(Store store, AlarmServices services, QObject *parent)
    : QObject(parent)
    , m_store(std::move(store))
    , m_services(std::move(services))
{
    // Without a factory m_player stays null, and every audio step below then returns without
    // playing.
    if (m_services.makePlayer)
        m_player = m_services.makePlayer();
    if (m_services.notifications) {
        // A dismissal by the user is written to the store in the background. It is keyed by the
        // notification's payload, which _notify sets to the event id.
        connect(m_services.notifications, &NotificationService::dismissedByUser, this,
                [this](int, const QString &payload) {
                    runInBackground(_onDismissed(payload), QStringLiteral("could not record dismissal of %1: ").arg(payload));
                });
    }
}

Ringer::~Ringer()
{
    _dropCompletionSubscription();
}

QCoro::Task<> Ringer::init()
{
    // The runtime may be stopped, and this Ringer deleted, during either wait.
    QPointer<Ringer> self(this);
    if (m_player) {
        co_await m_player->setReleaseModeStop();
        if (!self)
            co_return;
    }
    NotificationService *notifications = m_services.notifications;
    if (!notifications) {
        diag::line(QStringLiteral("notifications unavailable: no notification service"));
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await notifications->init();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        diag::line(QStringLiteral("notifications unavailable: ") + errorText(failure));
        co_return;
    }
    // Only a successful init enables posting. Every show and cancel below checks
    // m_notificationsReady, so after a failure notifications are skipped for good, not retried.
    if (self)
        m_notificationsReady = true;
}

QCoro::Task<RingOutcome> Ringer::ring(RingEvent event, ChimeSpec spec)
{
    QPointer<Ringer> self(this);
    const DeviceSettings settings = m_store.settings();
    Clock &clock = *m_services.clock;

    // A stale event rings only when its spec allows it. Otherwise it joins the missed notice and
    // is recorded as silent, and the active alarm is left alone.
    if (event.isExpired(clock) && !spec.ringWhenStale) {
        diag::line(QStringLiteral("event %1 is past its %2s ttl; posting it silently")
                       .arg(event.id)
                       .arg(event.ttl));
        _queueMissed(event, spec);
        co_await _record(event, spec, RingOutcome::silent);
        co_return RingOutcome::silent;
    }

    // Muting holds back every spec except critical ones. A held-back event is recorded as
    // suppressed and gets no missed notice.
    if (settings.isMuted(clock) && !spec.isCritical()) {
        diag::line(QStringLiteral("dropping %1: device muted").arg(event.id));
        co_await _record(event, spec, RingOutcome::suppressed);
        co_return RingOutcome::suppressed;
    }

    // Rings are handled side by side: the alarm on when this one's turn comes is stopped first,
    // unless it is a later ring than this one, which keeps the sound and the card.
    for (;;) {
        // Example: the active alarm has seq 7 and the incoming event seq 5, so the incoming event
        // only gets its notification and its record. An incoming seq of 0 or less never counts as
        // earlier, so such an event always replaces the active alarm.
        if (m_active && event.seq > 0 && m_active->event.seq > event.seq) {
            diag::line(QStringLiteral("%1: the later alarm %2 keeps ringing").arg(event.id, m_active->event.id));
            co_await _notify(event, spec);
            if (!self)
                co_return RingOutcome::rang;
            co_await _record(event, spec, RingOutcome::rang);
            co_return RingOutcome::rang;
        }
        // stop leaves alone any alarm that a concurrent ring made active while the player was
        // stopping. This loop therefore checks again and ends only once nothing is active.
        co_await stop(false);
        if (!self)
            co_return RingOutcome::rang;
        if (!m_active)
            break;
    }

    // The serial taken here identifies this alarm. stop and every newer ring bump it, which is how
    // the steps below and the ring timer notice that they are stale.
    m_active = ActiveAlarm{event, spec, clock.now()};
    const quint64 alarm = ++m_alarmSerial;
    Q_EMIT activeChanged();

    co_await _notify(event, spec);
    diag::mark("ring-notified");
    if (!self)
        co_return RingOutcome::rang;

    // Stopped or replaced while its notification was posted: it rang, but its sound and its
    // timer would now belong to someone else's alarm.
    if (alarm != m_alarmSerial) {
        // The notification is withdrawn only when an automatic stop of this spec would cancel it.
        // Example: a persistent spec that needs acknowledgement gets release, so its notification
        // stays.
        if (fateOnStop(spec, false) == NotificationFate::cancel)
            runInBackground(_cancelLate(event.id), QStringLiteral("could not clear notification for %1: ").arg(event.id));
        co_await _record(event, spec, RingOutcome::rang);
        co_return RingOutcome::rang;
    }

    // Audio and vibration run in the background, so ring records its outcome and returns without
    // waiting for the sound to finish.
    if (settings.audioEnabled && !spec.audio.isSilent())
        runInBackground(_playAudio(spec, settings), QStringLiteral("audio failed: "));
    if (settings.vibrationEnabled)
        runInBackground(_vibrate(spec), QStringLiteral("vibration failed: "));

    _startRingTimer(spec);

    co_await _record(event, spec, RingOutcome::rang);
    co_return RingOutcome::rang;
}

void Ringer::_startRingTimer(const ChimeSpec &spec)
{
    // Only one ring timer lives at a time. The previous one is stopped and deleted later rather
    // than at once.
    if (m_ringTimer) {
        m_ringTimer->stop();
        m_ringTimer->deleteLater();
    }
    // Example: a visible card of 8000 ms ends the ring after 8400 ms. With no visible card, the
    // 6000 ms default gives 6400 ms.
    const qint64 shownMs = spec.visual.isVisible() ? spec.visual.durationMs : 6000;
    const bool requireAck = spec.notify.requireAck;
    const quint64 alarm = m_alarmSerial;
    m_ringTimer = m_services.clock->singleShot(shownMs + 400, this, [this, requireAck, alarm] {
        // Only the timer of the alarm that is still ringing may end it.
        if (alarm != m_alarmSerial)
            return;
        m_ringTimer = nullptr;
        // An alarm that needs acknowledgement keeps ringing after its timer fires; only an
        // explicit stop ends it.
        if (!requireAck)
            runInBackground(stop(false), QStringLiteral("could not end the alarm: "));
    });
}

QCoro::Task<> Ringer::_cancelLate(QString eventId)
{
    // This runs after the ring has moved on, so readiness is checked again here instead of being
    // assumed from the time of posting.
    if (m_notificationsReady && m_services.notifications)
        co_await m_services.notifications->cancel(notificationIdFor(eventId));
}

QCoro::Task<> Ringer::_record(RingEvent event, ChimeSpec spec, RingOutcome outcome)
{
    std::exception_ptr failure;
    const QString name = ringOutcomeName(outcome);
    // The history, the ledger and the receipt in one write.
    Receipt receipt{event.id, name, ringOutcomeReason(name), std::nullopt, event.seq};
    try {
        co_await m_store.addAlert(AlertRecord::from(event, name, spec.notify.requireAck), std::move(receipt));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed write is logged and swallowed, so ring still returns its outcome.
    if (failure)
        diag::line(QStringLiteral("could not record %1 in history: %2").arg(event.id, errorText(failure)));
}

QCoro::Task<> Ringer::stop(bool byUser)
{
    QPointer<Ringer> self(this);
    // The alarm this stop is for: one that became active while the player stopped is not it.
    const quint64 serial = m_alarmSerial;
    if (m_ringTimer) {
        m_ringTimer->stop();
        m_ringTimer->deleteLater();
        m_ringTimer = nullptr;
    }
    // Zeroing the plays left and bumping the play generation makes any pending completion handler,
    // or any audio set-up still in progress, see that it is stale and not play again.
    m_playsLeft = 0;
    ++m_playGeneration;
    _dropCompletionSubscription();

    // The player is stopped even when no alarm is active, so a stop with nothing active still
    // silences leftover sound.
    if (m_player) {
        try {
            co_await m_player->stop();
        } catch (...) {
            // A player that cannot stop has nothing more to silence.
        }
        if (!self)
            co_return;
    }

    // If a newer alarm became active while the player stopped, it is left ringing and this stop
    // does nothing more.
    if (!m_active || m_alarmSerial != serial)
        co_return;
    const ActiveAlarm ended = *m_active;
    m_active.reset();
    // Bumping the serial also invalidates the ended alarm's ring timer and any ring still waiting
    // on its own notification.
    ++m_alarmSerial;
    Q_EMIT activeChanged();

    const QString eventId = ended.event.id;
    // A stop by the user always cancels the notification; fateOnStop decides the other cases from
    // the spec.
    switch (fateOnStop(ended.spec, byUser)) {
    case NotificationFate::cancel: {
        if (!m_services.notifications)
            co_return;
        std::exception_ptr failure;
        try {
            co_await m_services.notifications->cancel(notificationIdFor(eventId));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            diag::line(QStringLiteral("could not clear notification for %1: %2").arg(eventId, errorText(failure)));
        break;
    }
    case NotificationFate::release:
        co_await _releaseKept(bodyFor(ended.event, ended.spec), channelFor(ended.spec),
                              notificationIdFor(eventId), eventId, titleFor(ended.event, ended.spec));
        break;
    case NotificationFate::leave:
        break;
    }
}

const std::optional<ActiveAlarm> &Ringer::active() const
{
    return m_active;
}

QCoro::Task<> Ringer::_releaseKept(QString, QString, int, QString, QString)
{
    // Phones hand a kept notification back to the person; the desktop's stays as it is.
    co_return;
}

QCoro::Task<> Ringer::_notify(RingEvent event, ChimeSpec spec)
{
    // Without a working notification service, nothing is posted and nothing is logged.
    if (!m_notificationsReady || !m_services.notifications)
        co_return;
    NotificationRequest request;
    request.title = titleFor(event, spec);
    request.body = bodyFor(event, spec);
    request.payload = event.id;
    request.channelId = channelFor(spec);
    request.channelName = channelNameFor(request.channelId);
    request.urgency = spec.isCritical() ? NotificationUrgency::critical : NotificationUrgency::normal;
    request.category = QString::fromLatin1(NotificationRequest::categoryDeviceError);
    // The expiry is clamped to 0..1,000,000,000 seconds so the int cast cannot overflow. A
    // negative value becomes 0.
    request.setExpiryFor(int(std::clamp<qint64>(spec.notify.autoExpireSec, 0, 1'000'000'000)),
                         spec.notify.persistent, spec.notify.requireAck);
    // Every alarm notification is posted silent; the only sound comes from the player.
    request.silent = true;
    request.longDuration = spec.notify.persistent && spec.notify.requireAck;
    request.requireAck = spec.notify.requireAck;
    request.scenario = spec.isCritical() ? QStringLiteral("alarm") : QString();

    std::exception_ptr failure;
    try {
        co_await m_services.notifications->show(notificationIdFor(event.id), std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(QStringLiteral("notification failed: ") + errorText(failure));
}

QCoro::Task<> Ringer::_playAudio(ChimeSpec spec, DeviceSettings settings)
{
    // Example: spec volume 0.8 with master volume 0.5 plays at 0.4. A product above 1 is capped at
    // 1. A product of 0, or a NaN, fails the check below and returns without playing.
    const double volume = std::clamp(spec.audio.volume * settings.masterVolume, 0.0, 1.0);
    if (!(volume > 0) || !m_player)
        co_return;
    QPointer<Ringer> self(this);
    const quint64 generation = m_playGeneration;
    AudioPlayer *player = m_player.get();

    std::exception_ptr failure;
    try {
        co_await player->setAudioContext(_contextFor(spec.audio.stream));
        if (!self)
            co_return;
        co_await player->setVolume(volume);
        if (!self)
            co_return;
        // A tone spec is rendered to WAV in memory. Any other spec plays its built-in asset, or
        // the default chime when it names none.
        AudioSource source = spec.audio.isTones()
            ? AudioSource::memory(renderTones(spec.audio.tones), QStringLiteral("audio/wav"))
            : AudioSource::asset(spec.audio.builtinAsset().value_or(kDefaultAsset));
        // A stop or a newer alarm came while the player was being set up.
        if (generation != m_playGeneration || !m_active)
            co_return;
        // For a spec without acknowledgement, loop is the total number of plays; see
        // _wantsAnotherPlay.
        m_playsLeft = int(spec.audio.loop);
        _dropCompletionSubscription();
        // A fresh generation ties the completion handler to this playback alone. Because stop
        // bumps the generation again, it turns the handler into a no-op.
        const quint64 current = ++m_playGeneration;
        m_completionSubscription = connect(player, &AudioPlayer::completed, this, [this, source, volume, current] {
            runInBackground(_onPlayCompleted(source, volume, current), QStringLiteral("audio failed: "));
        });
        co_await player->play(source, volume);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(QStringLiteral("audio failed: ") + errorText(failure));
}

QCoro::Task<> Ringer::_onPlayCompleted(AudioSource source, double volume, quint64 generation)
{
    // The generation is checked both before and after the gap's sleep, because a stop during the
    // gap would otherwise restart the sound.
    if (generation != m_playGeneration || !_wantsAnotherPlay())
        co_return;
    QPointer<Ringer> self(this);
    // With no active alarm the gap is 0, but the check below then returns anyway.
    const qint64 gapMs = m_active ? m_active->spec.audio.gapMs : 0;
    if (gapMs > 0) {
        co_await m_services.clock->sleep(gapMs);
        if (!self)
            co_return;
    }
    if (generation != m_playGeneration || !m_active || !m_player)
        co_return;
    co_await m_player->play(std::move(source), volume);
}

bool Ringer::_wantsAnotherPlay()
{
    if (!m_active)
        return false;
    // An alarm that needs acknowledgement repeats according to the time elapsed since startedAt,
    // not according to a count.
    if (m_active->spec.notify.requireAck) {
        const qint64 elapsed = m_services.clock->nowMs() - m_active->startedAt.toMSecsSinceEpoch();
        return sustains(m_active->spec, std::chrono::milliseconds(elapsed));
    }
    // Example: loop 3 sets 3 plays left. After the first completion 2 remain, after the second 1
    // remains, and after the third 0 remain, so there are three plays in total. A loop of 0 or 1
    // gives a single play.
    --m_playsLeft;
    return m_playsLeft > 0;
}

void Ringer::_dropCompletionSubscription()
{
    if (m_completionSubscription)
        disconnect(m_completionSubscription);
    m_completionSubscription = {};
}

QCoro::Task<> Ringer::_vibrate(ChimeSpec spec)
{
    // Nothing vibrates on the desktop, whatever the pattern.
    if (spec.vibrate.empty())
        co_return;
    co_return;
}

AudioContext Ringer::_contextFor(const QString &stream)
{
    AudioContext context;
    // "alarm" and "notification" map to their own usages. Any other stream name, including an
    // empty one, plays as media. The remaining fields are the same for every stream.
    if (stream == QLatin1String("alarm"))
        context.usage = AudioContext::Usage::alarm;
    else if (stream == QLatin1String("notification"))
        context.usage = AudioContext::Usage::notification;
    else
        context.usage = AudioContext::Usage::media;
    context.speakerphone = false;
    context.audioMode = AudioContext::Mode::normal;
    context.stayAwake = true;
    context.contentType = AudioContext::ContentType::sonification;
    context.focus = AudioContext::Focus::gainTransientMayDuck;
    context.appleCategory = AudioContext::AppleCategory::playback;
    context.appleDuckOthers = true;
    return context;
}

QCoro::Task<> Ringer::notifyLinkStopped()
{
    if (!m_notificationsReady || !m_services.notifications)
        co_return;
    // This notice uses its own fixed id and channel, so clearLinkStopped can remove it knowing
    // nothing else about it.
    NotificationRequest request;
    request.title = QStringLiteral("Vornell stopped listening");
    request.body = QStringLiteral("Android ended the connection and will not restart it on its own. "
                                  "Open the app to start receiving alarms again.");
    request.channelId = kLinkLostChannel;
    request.channelName = channelNameFor(kLinkLostChannel);
    request.longDuration = true;
    std::exception_ptr failure;
    try {
        co_await m_services.notifications->show(linkStoppedNotificationId, std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(QStringLiteral("could not post the listening-stopped notice: ") + errorText(failure));
}

QCoro::Task<> Ringer::clearLinkStopped()
{
    if (!m_notificationsReady || !m_services.notifications)
        co_return;
    std::exception_ptr failure;
    try {
        co_await m_services.notifications->cancel(linkStoppedNotificationId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(QStringLiteral("could not clear the listening-stopped notice: ") + errorText(failure));
}

QCoro::Task<> Ringer::reconcileNotifications()
{
    // Nothing to reconcile here; the call completes at once.
    co_return;
}

bool Ringer::sustains(const ChimeSpec &spec, std::chrono::milliseconds elapsed)
{
    // Example: with ringSeconds 30, 29,999 ms still sustains and 30,000 ms does not. Without
    // requireAck the result is always false.
    return spec.notify.requireAck && elapsed < std::chrono::seconds(spec.notify.ringSeconds);
}

QString Ringer::titleFor(const RingEvent &event, const ChimeSpec &spec)
{
    const QString title = event.render(spec.notify.title);
    // An empty rendered title falls back to a fixed application title.
    return title.isEmpty() ? QStringLiteral("Vornell") : title;
}

QString Ringer::bodyFor(const RingEvent &event, const ChimeSpec &spec)
{
    const QString body = event.render(spec.notify.body);
    return body.isEmpty() ? event.chime : body;
}

QString Ringer::channelFor(const ChimeSpec &spec) const
{
    return spec.priority == QLatin1String("critical") ? kCriticalChannel : kAlertsChannel;
}

int Ringer::notificationIdFor(const QString &eventId)
{
    // Builds a stable, non-negative id from the UTF-8 bytes of the event id. Each byte is XORed in
    // and the hash is then multiplied, with 32-bit unsigned wrap-around. The top bit is cleared at
    // the end so the int is never negative. Equal event ids always give equal ids, which lets
    // cancel reach what show posted; different event ids may still collide.
    quint32 hash = 2166136261u;
    const QByteArray bytes = eventId.toUtf8();
    for (const char c : bytes) {
        hash ^= quint32(quint8(c));
        hash *= 16777619u;
    }
    return int(hash & 0x7fffffffu);
}

NotificationFate Ringer::fateOnStop(const ChimeSpec &spec, bool byUser)
{
    // Example: byUser gives cancel. Non-persistent with an expiry of 0 or less gives cancel.
    // Persistent with requireAck gives release. Persistent without requireAck, or non-persistent
    // with a 30 s expiry, gives leave.
    if (byUser)
        return NotificationFate::cancel;
    if (!spec.notify.persistent && spec.notify.autoExpireSec <= 0)
        return NotificationFate::cancel;
    if (spec.notify.persistent && spec.notify.requireAck)
        return NotificationFate::release;
    return NotificationFate::leave;
}

void Ringer::_queueMissed(const RingEvent &event, const ChimeSpec &spec)
{
    // The alert is stored with the event's own time, which decides which alert counts as the
    // newest.
    m_missed.add(MissedAlert{event.id, event.render(spec.notify.title), event.render(spec.notify.body), event.at});
    // Pushing the running debounce back is enough; a new timer per late event costs a burst dearly.
    if (m_missedTimer && m_missedTimer->isActive()) {
        m_missedTimer->start(missedDebounceMs, true);
        return;
    }
    // A timer that has already fired is discarded before a new single shot is made.
    if (m_missedTimer) {
        m_missedTimer->stop();
        m_missedTimer->deleteLater();
    }
    m_missedTimer = m_services.clock->singleShot(missedDebounceMs, this, [this] {
        runInBackground(_flushMissed(), QStringLiteral("could not post the missed alerts: "));
    });
}

QCoro::Task<> Ringer::_flushMissed()
{
    // The timer is cleared first, so a late event arriving while this flush posts starts a fresh
    // debounce.
    m_missedTimer = nullptr;
    MissedBurst::Taken taken = m_missed.take();
    if (!taken.newest)
        co_return;
    // A single late event gets its own notice under its own id. Two or more share one summary
    // under the fixed summary id.
    if (taken.count == 1)
        co_await _notifyMissed(*taken.newest);
    else
        co_await _notifySummary(taken.count, *taken.newest);
}

QCoro::Task<> Ringer::_notifyMissed(MissedAlert alert)
{
    if (!m_notificationsReady || !m_services.notifications)
        co_return;
    const std::chrono::milliseconds age(m_services.clock->nowMs() - alert.at.toMSecsSinceEpoch());
    QStringList parts;
    if (!alert.body.isEmpty())
        parts << alert.body;
    // Example: body "Door open", 90 minutes late, gives "Door open · Arrived 1h late, while this
    // device was offline."; with an empty body only the second part is shown.
    parts << QStringLiteral("Arrived %1, while this device was offline.").arg(_describeAge(age));
    NotificationRequest request = missedRequest(alert.title.isEmpty() ? kMissedTitle : alert.title,
                                                parts.join(kJoiner), alert.id);
    std::exception_ptr failure;
    try {
        co_await m_services.notifications->show(notificationIdFor(alert.id), std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(QStringLiteral("could not post the missed alert: ") + errorText(failure));
}

QCoro::Task<> Ringer::_notifySummary(int count, MissedAlert newest)
{
    if (!m_notificationsReady || !m_services.notifications)
        co_return;
    const std::chrono::milliseconds age(m_services.clock->nowMs() - newest.at.toMSecsSinceEpoch());
    const Summary summary = missedSummary(count, age, newest.title);
    std::exception_ptr failure;
    try {
        co_await m_services.notifications->show(missedSummaryNotificationId,
                                                missedRequest(summary.title, summary.body, QString()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(QStringLiteral("could not post the missed summary: ") + errorText(failure));
}

Ringer::Summary Ringer::missedSummary(int count, std::chrono::milliseconds age, const QString &newestTitle)
{
    // Example: count 3, a blank newest title and an age of 150 minutes give the title "3 alerts
    // arrived while this device was off". The body is "Newest: Missed alert · 2h late. · All of
    // them are in the app."
    const QString trimmed = newestTitle.trimmed();
    Summary summary;
    summary.title = QStringLiteral("%1 alerts arrived while this device was off").arg(count);
    summary.body = QStringList{
        QStringLiteral("Newest: ") + (trimmed.isEmpty() ? kMissedTitle : trimmed),
        _describeAge(age) + QLatin1Char('.'),
        QStringLiteral("All of them are in the app."),
    }.join(kJoiner);
    return summary;
}

QString Ringer::_describeAge(std::chrono::milliseconds age)
{
    // Whole units cut toward zero, so a slightly future stamp reads as 0 minutes.
    const qint64 minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
    // Example: 59 minutes gives "59 min late". 150 minutes gives 2 hours, so "2h late". 3000
    // minutes gives 50 hours, so "2d late".
    if (minutes < 60)
        return QStringLiteral("%1 min late").arg(minutes);
    const qint64 hours = minutes / 60;
    if (hours < 24)
        return QStringLiteral("%1h late").arg(hours);
    return QStringLiteral("%1d late").arg(hours / 24);
}

QCoro::Task<> Ringer::_onDismissed(QString payload)
{
    QPointer<Ringer> self(this);
    co_await onNotificationDismissed(payload, m_services.clock);
    // receiptQueued is emitted only when this Ringer still exists after the write, whether or not
    // the write succeeded.
    if (self)
        Q_EMIT receiptQueued();
}

// Opens its own store rather than using a Ringer's, and falls back to the system clock when no
// clock is given. An empty payload is ignored, and failures are logged, never thrown.
QCoro::Task<> onNotificationDismissed(QString payload, Clock *clock)
{
    if (payload.isEmpty())
        co_return;
    std::exception_ptr failure;
    try {
        Store store = co_await Store::open();
        const QDateTime at = clock ? clock->now() : Clock::system().now();
        co_await store.markAlertDismissed(payload, at, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(QStringLiteral("could not record dismissal of %1: %2").arg(payload, errorText(failure)));
}

// isGranted is always false on the desktop, so this stores not-ready and returns false. A failure
// in the store write propagates to the caller.
QCoro::Task<bool> syncDndBypassChannel(Store store)
{
    const bool granted = co_await DndAccess::isGranted();
    co_await store.setDndBypassReady(granted);
    co_return granted;
}

namespace {

// One guarded step of the permission requests: its failure is logged under its label.
QCoro::Task<> attempt(QString label, QCoro::Task<> step)
{
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag::line(label + QStringLiteral(" failed: ") + errorText(failure));
}

// The phone sets its notification service up here, with no desktop data; the desktop service
// cannot start without that data and refuses. The Ringer sets it up with it.
QCoro::Task<> initWithoutWindowsSetUp()
{
#ifdef Q_OS_WIN
    throw std::runtime_error("the desktop notification service needs its Windows set-up");
#else
    throw std::runtime_error("the desktop notification service needs its desktop set-up (the application's "
                             "name on the session bus), which only the alarm side gives it");
#endif
    // The co_return makes this function a coroutine, so the throw is stored in the task and
    // surfaces only when attempt awaits it. As a plain function it would throw while attempt's
    // argument is being built, outside attempt's try.
    co_return;
}

} // namespace

// Because its step always throws, this logs a single "notifications initialize failed" line and
// then completes normally.
QCoro::Task<> requestAlarmPermissions(NotificationService *)
{
    co_await attempt(QStringLiteral("notifications initialize"), initWithoutWindowsSetUp());
    // The phone then asks for its notification and exact-alarm permissions; the desktop has none.
}
