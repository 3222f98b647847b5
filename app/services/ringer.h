#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "models/chime_spec.h"
#include "models/device_settings.h"
#include "models/ring_event.h"
#include "platform/audio_context.h"
#include "platform/audio_player.h"
#include "services/alarm_services.h"
#include "services/missed_alert.h"
#include "services/missed_burst.h"
#include "services/store.h"

class ClockTimer;
class NotificationService;

enum class RingOutcome { rang, silent, suppressed };
// "rang", "silent", "suppressed": what the history stores and the receipt carries.
QString ringOutcomeName(RingOutcome outcome);
// The receipt's reason: "expired" for silent, "muted" for suppressed, none for rang.
std::optional<QString> ringOutcomeReason(const QString &outcomeName);

// What happens to an alarm's notification when the alarm stops.
enum class NotificationFate { cancel, release, leave };

// The alarm being rung. Immutable once made.
struct ActiveAlarm {
    RingEvent event;
    ChimeSpec spec;
    QDateTime startedAt;

    // The visual text rendered for the event, or the chime slug when that comes out empty.
    QString headline() const;
    // The notification body rendered for the event; may be empty.
    QString detail() const;
};

// Decides whether and how a ring event is rung and performs it: history, notification, sound,
// the one active alarm and its end. Also gathers events that came too late into one notice.
class Ringer : public QObject {
    Q_OBJECT
public:
    static constexpr int linkStoppedNotificationId = 1001;
    static constexpr int missedSummaryNotificationId = 1002;
    static constexpr qint64 missedDebounceMs = 3000;

    struct Summary {
        QString title;
        QString body;
    };

    Ringer(Store store, AlarmServices services, QObject *parent = nullptr);
    ~Ringer() override;

    // Sets the player up (a failure here is thrown) and starts the notification service
    // (a failure there is logged; ringing goes on without notifications).
    QCoro::Task<> init();
    QCoro::Task<RingOutcome> ring(RingEvent event, ChimeSpec spec);
    // Safe at any time; with nothing active it only silences the player.
    QCoro::Task<> stop(bool byUser = false);
    const std::optional<ActiveAlarm> &active() const;
    bool notificationsReady() const { return m_notificationsReady; }

    QCoro::Task<> notifyLinkStopped();
    QCoro::Task<> clearLinkStopped();
    // Nothing to reconcile on the desktop.
    QCoro::Task<> reconcileNotifications();

    // An alarm that needs acknowledgement keeps sounding while fewer than ringSeconds passed.
    static bool sustains(const ChimeSpec &spec, std::chrono::milliseconds elapsed);
    static QString titleFor(const RingEvent &event, const ChimeSpec &spec);
    static QString bodyFor(const RingEvent &event, const ChimeSpec &spec);
    QString channelFor(const ChimeSpec &spec) const;
    // FNV-1a (32 bit) over the id's UTF-8 bytes, low 31 bits: the same in every run and build.
    static int notificationIdFor(const QString &eventId);
    static NotificationFate fateOnStop(const ChimeSpec &spec, bool byUser);

    static Summary missedSummary(int count, std::chrono::milliseconds age, const QString &newestTitle);
    static QString _describeAge(std::chrono::milliseconds age);
    static AudioContext _contextFor(const QString &stream);

    // Missed-alert collector, public for the service core's tests and the benchmark.
    void _queueMissed(const RingEvent &event, const ChimeSpec &spec);
    QCoro::Task<> _flushMissed();
    const MissedBurst &missedBurst() const { return m_missed; }

Q_SIGNALS:
    void activeChanged();
    // A receipt went into the outbox outside a ring (a notification the person dismissed).
    void receiptQueued();

private:
    QCoro::Task<> _record(RingEvent event, ChimeSpec spec, RingOutcome outcome);
    QCoro::Task<> _onDismissed(QString payload);
    QCoro::Task<> _notify(RingEvent event, ChimeSpec spec);
    QCoro::Task<> _playAudio(ChimeSpec spec, DeviceSettings settings);
    QCoro::Task<> _onPlayCompleted(AudioSource source, double volume, quint64 generation);
    bool _wantsAnotherPlay();
    QCoro::Task<> _vibrate(ChimeSpec spec);
    QCoro::Task<> _releaseKept(QString body, QString channelId, int id, QString eventId, QString title);
    QCoro::Task<> _notifyMissed(MissedAlert alert);
    QCoro::Task<> _notifySummary(int count, MissedAlert newest);
    void _startRingTimer(const ChimeSpec &spec);
    QCoro::Task<> _cancelLate(QString eventId);
    void _dropCompletionSubscription();

    Store m_store;
    AlarmServices m_services;
    std::unique_ptr<AudioPlayer> m_player;
    bool m_notificationsReady = false;
    std::optional<ActiveAlarm> m_active;
    QPointer<ClockTimer> m_ringTimer;
    // Bumped whenever an alarm becomes active or ends: a ring or a timer that finds another
    // number than its own belongs to an alarm that is over.
    quint64 m_alarmSerial = 0;
    QMetaObject::Connection m_completionSubscription;
    int m_playsLeft = 0;
    // Bumped by every stop and every new sound, so a repeat waiting out its gap knows whether
    // its sound is still the current one.
    quint64 m_playGeneration = 0;
    QPointer<ClockTimer> m_missedTimer;
    MissedBurst m_missed;
};

// The person dismissed an alarm notification: mark the history entry and queue the receipt.
// Runs without a Ringer and opens its own Store; never fails outward.
QCoro::Task<> onNotificationDismissed(QString payload, Clock *clock);
// Stores whether the program may ring through do-not-disturb; the desktop never may.
QCoro::Task<bool> syncDndBypassChannel(Store store);
// A phone step; on the desktop it only leaves its log line.
QCoro::Task<> requestAlarmPermissions(NotificationService *notifications);
