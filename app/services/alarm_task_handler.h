#pragma once

#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include "models/json_util.h"
#include "models/ring_event.h"
#include "services/alarm_services.h"
#include "services/store.h"

class AlarmHost;
class ClockTimer;
class OstrelConnection;
class Ringer;

// The service core: owns the live link and the Ringer, turns every ring event into a ring
// decision, a receipt and a "ring" message, and reports the link's status. It speaks to the
// user interface only through service messages. The four on* operations are the background
// runner's handler interface, so the same core can run in another process on phones.
class AlarmTaskHandler : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 statusIntervalMs = 5000;

    AlarmTaskHandler(AlarmHost &host, AlarmServices services, QObject *parent = nullptr);
    ~AlarmTaskHandler() override;

    QCoro::Task<> onStart();
    void onRepeatEvent();
    void onReceiveData(const Json &message);
    QCoro::Task<> onDestroy(bool systemEnded);

    // Parts, for tests; null before onStart.
    Ringer *ringer() const;
    OstrelConnection *connection() const;
    bool appWasOpen() const { return m_appWasOpen; }

    // The "status" message for the link as it is now.
    Json _statusMessage() const;
    static Json _ringMessage(const RingEvent &event, bool appWasOpen);

private:
    QCoro::Task<> _onRing(RingEvent event);
    QCoro::Task<> _ringOnce(RingEvent event);
    QCoro::Task<> _ring(RingEvent event);
    QCoro::Task<> _acknowledged(QString id, QDateTime at);
    QCoro::Task<> _queueReceipt(Receipt receipt);
    QCoro::Task<> _onAnsweredElsewhere(QString id);
    QCoro::Task<> _reloadSettings();
    QCoro::Task<> _quietSync();
    void _pushStatus();
    void _onStop(bool byUser);
    void _onAck(const Json &message);
    void _onActive();
    void _onResumed();
    void _onNetworkBack();

    AlarmHost &m_host;
    AlarmServices m_services;
    std::optional<Store> m_store;
    QPointer<Ringer> m_ringer;
    QPointer<OstrelConnection> m_connection;
    QMetaObject::Connection m_ringSubscription;
    QMetaObject::Connection m_answeredSubscription;
    QMetaObject::Connection m_statusListener;
    QPointer<ClockTimer> m_statusTimer;
    bool m_appWasOpen = false;
    // Events between their arrival and their ring decision.
    QSet<QString> m_handling;
};
