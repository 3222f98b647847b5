#include "services/sender_client.h"

#include <memory>
#include <utility>

#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <QCoro/QCoroSignal>

#include "models/display_text.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "services/reply_cap.h"

using namespace json_util;

namespace {

QString formDecode(QByteArray encoded)
{
    encoded.replace('+', ' ');
    return QUrl::fromPercentEncoding(encoded);
}

QByteArray formEncode(const QString &text)
{
    return QUrl::toPercentEncoding(text).replace("%20", "+");
}

// True when the reply ended on a whole answer. Qt reports many statuses (a 400, a 404, a 500)
// as errors too; those are answers. Broken connections, time-outs, TLS failures and a
// response that broke off mid-way are not.
bool isCompleteAnswer(const QNetworkReply &reply)
{
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    const QNetworkReply::NetworkError error = reply.error();
    const bool connectionFailed = error > QNetworkReply::NoError && error <= QNetworkReply::UnknownNetworkError;
    return !connectionFailed && error != QNetworkReply::ProtocolFailure;
}

SendResult result(SendOutcome outcome, QString message, std::optional<qint64> delivered = std::nullopt)
{
    return SendResult{outcome, std::move(message), delivered};
}

// Non-empty "error" text of an answer, with any registered secret taken out, and cut to what a
// message bar can show.
std::optional<QString> errorText(const Json &answer)
{
    const Json *error = member(answer, "error");
    if (!error || !error->is_string() || error->get_ref<const std::string &>().empty())
        return std::nullopt;
    return display_text::cut(diag::redact(toQString(error->get_ref<const std::string &>())));
}

// Reading them takes a quarter of a second: once per process is enough.
const QList<QSslCertificate> &systemRoots()
{
    static const QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    return roots;
}

} // namespace

// Settles once, from the event loop, when the reply finishes, goes away, or the time limit
// passes (then the reply is aborted). Belongs to the waiting ring, so it outlives every wait.
class ReplyWatch : public QObject {
    Q_OBJECT
public:
    ReplyWatch(QNetworkReply *reply, Clock &clock, qint64 limitMs) : m_reply(reply)
    {
        connect(reply, &QNetworkReply::finished, this, &ReplyWatch::_settle);
        connect(reply, &QObject::destroyed, this, &ReplyWatch::_settle);
        m_timer = clock.createTimer(this);
        connect(m_timer, &ClockTimer::timeout, this, &ReplyWatch::_expire);
        m_timer->start(limitMs, true);
    }

    bool isSettled() const { return m_settled; }
    bool timedOut() const { return m_timedOut; }

Q_SIGNALS:
    void settled();

private:
    void _expire()
    {
        if (m_settling)
            return;
        m_timedOut = true;
        if (m_reply)
            m_reply->abort();
        _settle();
    }

    void _settle()
    {
        if (m_settling)
            return;
        m_settling = true;
        m_timer->stop();
        // Resume the ring outside the reply's (or its manager's) own call stack.
        QMetaObject::invokeMethod(this, [this]() {
            m_settled = true;
            Q_EMIT settled();
        }, Qt::QueuedConnection);
    }

    QPointer<QNetworkReply> m_reply;
    ClockTimer *m_timer = nullptr;
    bool m_timedOut = false;
    bool m_settling = false;
    bool m_settled = false;
};

SenderClient::SenderClient(QNetworkAccessManager *nam, Clock &clock, QList<QSslCertificate> extraCaCertificates)
    : m_nam(nam), m_clock(clock), m_extraCa(std::move(extraCaCertificates))
{
}

QCoro::Task<SendResult> SenderClient::ring(Sender sender)
{
    // Everything the ring needs is copied into it: this client may be gone when it resumes.
    return _ring(m_nam, &m_clock, m_extraCa, std::move(sender));
}

QUrl SenderClient::requestUrl(const Sender &sender)
{
    QUrl url(sender.url.trimmed());
    const QString title = sender.title.value_or(QString()).trimmed();
    const QString body = sender.body.value_or(QString()).trimmed();
    // Nothing to put in: the query stays as the person wrote it, not re-encoded.
    if (title.isEmpty() && body.isEmpty())
        return url;
    // Parameters in first-seen order, each with its last value.
    QList<std::pair<QString, QString>> params;
    const auto set = [&params](const QString &key, const QString &value) {
        for (auto &p : params) {
            if (p.first == key) {
                p.second = value;
                return;
            }
        }
        params.append({key, value});
    };
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray &piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        const qsizetype eq = piece.indexOf('=');
        if (eq < 0)
            set(formDecode(piece), QString());
        else
            set(formDecode(piece.left(eq)), formDecode(piece.mid(eq + 1)));
    }
    if (!title.isEmpty())
        set(QStringLiteral("title"), title);
    if (!body.isEmpty())
        set(QStringLiteral("body"), body);

    QByteArrayList encoded;
    for (const auto &[key, value] : params)
        encoded << formEncode(key) + '=' + formEncode(value);
    url.setQuery(encoded.isEmpty() ? QString() : QString::fromLatin1(encoded.join('&')), QUrl::StrictMode);
    return url;
}

SendResult SenderClient::decide(int status, const QByteArray &body)
{
    Json answer = Json::parse(body.cbegin(), body.cend(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        answer = Json::object();

    if (status == 200 || status == 201 || status == 202) {
        const Json *suppressed = member(answer, "suppressed");
        if (suppressed && suppressed->is_string() && suppressed->get_ref<const std::string &>() == "cooldown")
            return result(SendOutcome::heldByCooldown,
                          QStringLiteral("Their chime is in its cooldown, so this did not ring. Try again shortly."));
        const Json *delivered = member(answer, "delivered");
        // A count beyond 64 bits, or below zero, is no count this device can show.
        if (!delivered || !delivered->is_number_integer()
            || (delivered->is_number_unsigned() && delivered->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            || delivered->get<qint64>() < 0)
            return result(SendOutcome::rang, QStringLiteral("Sent."));
        const qint64 n = delivered->get<qint64>();
        if (n == 0)
            return result(SendOutcome::rang,
                          QStringLiteral("Sent, but none of their devices were listening. They will get it when one reconnects."), n);
        if (n == 1)
            return result(SendOutcome::rang, QStringLiteral("Rang on one of their devices."), n);
        return result(SendOutcome::rang, QStringLiteral("Rang on %1 of their devices.").arg(n), n);
    }
    if (status == 404)
        return result(SendOutcome::revoked,
                      QStringLiteral("This trigger no longer exists. Whoever gave it to you has deleted it."));
    if (status == 429) {
        if (const auto text = errorText(answer))
            return result(SendOutcome::rateLimited, QStringLiteral("Too often: ") + *text);
        return result(SendOutcome::rateLimited, QStringLiteral("Too often. Their trigger sets the limit, not this app."));
    }
    if (const auto text = errorText(answer))
        return result(SendOutcome::refused, *text);
    return result(SendOutcome::refused, QStringLiteral("They refused it (%1).").arg(status));
}

QCoro::Task<SendResult> SenderClient::_ring(QPointer<QNetworkAccessManager> nam, Clock *clock,
                                            QList<QSslCertificate> extraCa, Sender sender)
{
    // The URL is the credential: the redaction filter knows every form of it before anything
    // (Qt's own warnings included) could print it.
    diag::addSecret(sender.url);
    diag::addSecret(sender.url.trimmed());
    if (const std::optional<QString> problem = Sender::problemWith(sender.url))
        co_return result(SendOutcome::refused, *problem);
    const QUrl url = requestUrl(sender);
    diag::addSecret(QString::fromUtf8(url.toEncoded()));
    const QString host = display_text::asciiHost(url);
    const QString unreachable = QStringLiteral("Could not reach ") + host + QStringLiteral(". Nothing was sent.");
    if (!nam)
        co_return result(SendOutcome::unreachable, unreachable);

    QNetworkRequest request(url);
    if (!extraCa.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> cas = ssl.caCertificates();
        // Where the system's roots load on demand the default list is empty, and setting a list
        // turns that loading off: name them explicitly so the extra ones are added, not instead.
        if (cas.isEmpty())
            cas = systemRoots();
        cas += extraCa;
        ssl.setCaCertificates(cas);
        request.setSslConfiguration(ssl);
    }

    QPointer<QNetworkReply> reply = nam->get(request);
    // Replies are deleted later: this may resume while the reply is still emitting.
    const auto dropReply = [](QPointer<QNetworkReply> *r) {
        if (*r)
            (*r)->deleteLater();
    };
    std::unique_ptr<QPointer<QNetworkReply>, decltype(dropReply)> replyOwner(&reply, dropReply);
    const auto later = [](QObject *o) { o->deleteLater(); };
    std::unique_ptr<ReplyWatch, decltype(later)> watch(new ReplyWatch(reply, *clock, kTimeoutMs), later);
    std::unique_ptr<ReplyCap, decltype(later)> cap(new ReplyCap(reply, kMaxAnswerBytes), later);
    if (!watch->isSettled())
        co_await qCoro(watch.get(), &ReplyWatch::settled);

    if (cap->exceeded()) {
        // Cut off: what the status says stands, judged on what was read.
        const QVariant status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
        if (status.isValid())
            co_return decide(status.toInt(), cap->body());
        co_return result(SendOutcome::unreachable, QStringLiteral("The answer from ") + host
                                                       + QStringLiteral(" was too long and was not read. Nothing is known to have been sent."));
    }
    if (watch->timedOut() || !reply || !isCompleteAnswer(*reply))
        co_return result(SendOutcome::unreachable, unreachable);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = cap->body();
    co_return decide(status, body);
}

QList<QSslCertificate> devTriggerCaCertificates()
{
    const QString path = qEnvironmentVariable("VORNELL_DEV_TRIGGER_CA");
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        diag::line(QStringLiteral("senders: could not read trigger CA certificates from %1: %2").arg(path, file.errorString()));
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        diag::line(QStringLiteral("senders: could not read trigger CA certificates from %1: no PEM certificate in it").arg(path));
    return certificates;
}

#include "sender_client.moc"
