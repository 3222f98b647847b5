#pragma once

#include <optional>

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "models/sender.h"

class Clock;
class QNetworkAccessManager;

enum class SendOutcome { rang, heldByCooldown, revoked, rateLimited, refused, unreachable };

struct SendResult {
    SendOutcome outcome = SendOutcome::unreachable;
    // Ready to show; names at most the trigger's host, never its URL.
    QString message;
    // How many of their devices rang; only for rang, when the trigger said.
    std::optional<qint64> delivered;
};

// Rings one sender by calling its trigger URL. Every answer, and no answer, becomes a result.
class SenderClient {
public:
    static constexpr qint64 kTimeoutMs = 12000;
    // A trigger's answer is a few bytes of JSON; past this it is not read further.
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;

    // The creator owns nam and keeps it for as long as it wants the request to run. The extra
    // certificates are trusted in addition to the system's, for these requests only.
    SenderClient(QNetworkAccessManager *nam, Clock &clock, QList<QSslCertificate> extraCaCertificates = {});

    // Safe to let this client (or the manager) go while the ring waits: the ring holds what it
    // needs itself; a manager deleted meanwhile gives unreachable.
    QCoro::Task<SendResult> ring(Sender sender);

    // The URL actually requested: "title" and "body" from the sender's trimmed texts replace
    // any in the URL, other parameters stay (a repeated one with its last value), form encoded.
    static QUrl requestUrl(const Sender &sender);
    // The decision on a complete answer.
    static SendResult decide(int status, const QByteArray &body);

private:
    static QCoro::Task<SendResult> _ring(QPointer<QNetworkAccessManager> nam, Clock *clock,
                                         QList<QSslCertificate> extraCa, Sender sender);

    QPointer<QNetworkAccessManager> m_nam;
    Clock &m_clock;
    QList<QSslCertificate> m_extraCa;
};

// Development only: extra trust for triggers with a self-made certificate, read from the PEM
// file named by VORNELL_DEV_TRIGGER_CA. Empty when unset or unreadable (then one line is logged).
QList<QSslCertificate> devTriggerCaCertificates();
