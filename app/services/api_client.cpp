/*
 * Talks to the hub's HTTP device API: _request builds a request against the base address, pair and
 * sync fill it in, and _send issues it and waits for the reply's finished signal. While it waits,
 * a single-shot clock timer can abort the reply and a ReplyCap limits how much is read. Each
 * failure becomes its own exception type. _decode turns a readable body into JSON or raises the
 * hub's own message. After close() drops the network manager, every later call throws
 * NetworkError.
 */
#include "services/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <QCoro/QCoroSignal>

#include "models/display_text.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "services/reply_cap.h"

ApiException::ApiException(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}

ApiClient::ApiClient(QString baseUrl, std::optional<QString> deviceToken, Clock &clock)
    : m_baseUrl(std::move(baseUrl)), m_token(std::move(deviceToken)), m_clock(clock),
      m_http(std::make_unique<QNetworkAccessManager>())
{
}

ApiClient::~ApiClient() = default;

QString ApiClient::platformName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

void ApiClient::close()
{
    m_http.reset();
}

QNetworkRequest ApiClient::_request(const QString &path, bool withToken) const
{
    QNetworkRequest request(QUrl(m_baseUrl + path));
    // The token goes to the hub's own origin only, never where a redirect points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("content-type", "application/json");
    if (withToken && m_token)
        request.setRawHeader("authorization", "Bearer " + m_token->toUtf8());
    return request;
}

QCoro::Task<Json> ApiClient::pair(QString code, QString name)
{
    Json body = Json::object();
    body["code"] = code.toStdString();
    body["name"] = name.toStdString();
    body["platform"] = platformName().toStdString();
    // Pairing never carries a credential, even if one is stored.
    co_return co_await _send(_request(QStringLiteral("/v1/device/pair"), false), "POST",
                             QByteArray::fromStdString(body.dump()));
}

QCoro::Task<Json> ApiClient::sync()
{
    co_return co_await _send(_request(QStringLiteral("/v1/device/sync"), true), "GET", QByteArray());
}

QCoro::Task<Json> ApiClient::_send(QNetworkRequest request, QByteArray verb, QByteArray body)
{
    if (!m_http)
        throw NetworkError("the API client is closed");
    // Any verb other than "POST" is sent as a GET, and the body is then ignored.
    QPointer<QNetworkReply> reply = verb == "POST" ? m_http->post(request, body) : m_http->get(request);
    // Both may be mid-signal when this coroutine resumes: delete them later, never here.
    const auto later = [](QObject *o) { o->deleteLater(); };
    // Closing the client deletes its replies; only a reply that is still there is ours to delete.
    const auto laterIfAlive = [](QPointer<QNetworkReply> *r) {
        if (*r)
            (*r)->deleteLater();
    };
    // The deleter runs on every exit from the coroutine, including a throw, so the reply is always
    // scheduled for deletion if it still exists.
    std::unique_ptr<QPointer<QNetworkReply>, decltype(laterIfAlive)> owner(&reply, laterIfAlive);
    bool timedOut = false;
    std::unique_ptr<ClockTimer, decltype(later)> timer(m_clock.createTimer(nullptr), later);
    // The reply is the connection's context object, so a reply deleted by close() can no longer
    // receive the abort.
    QObject::connect(timer.get(), &ClockTimer::timeout, reply, [&timedOut, reply]() {
        timedOut = true;
        reply->abort();
    });
    timer->start(kTimeoutMs, true);
    std::unique_ptr<ReplyCap, decltype(later)> cap(new ReplyCap(reply, kMaxAnswerBytes), later);
    // The signal wait alone, not QCoroNetworkReply: that one needs a QCoro library the
    // Windows build does not have.
    if (!reply->isFinished()) {
        QNetworkReply *waitOn = reply.data();
        co_await qCoro(waitOn, &QNetworkReply::finished);
    }
    timer->stop();

    // Timeout is checked first because abort() also ends the wait with an error. The size cap
    // comes before the status, since an over-long answer may still carry a valid status.
    if (timedOut)
        throw TimeoutError("TimeoutException: no response from the hub within 15 seconds");
    if (cap->exceeded())
        throw ApiException(QStringLiteral("The server's answer was larger than %1 MiB and was not read.")
                               .arg(kMaxAnswerBytes / (1024 * 1024)));
    if (!reply)
        throw NetworkError("the API client was closed");
    if (reply->error() == QNetworkReply::InsecureRedirectError)
        throw ApiException(QStringLiteral("Server redirected to another address; the request was not sent there."));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status means nothing came back (refused, name look-up, TLS), so the transport's
    // redacted error text is reported instead.
    if (!status.isValid())
        throw NetworkError(diag::redact(reply->errorString()).toStdString());
    co_return _decode(status.toInt(), cap->body());
}

Json ApiClient::_decode(int status, const QByteArray &body)
{
    // Parsed without throwing, and even an error status needs an object body: a 200 answering "[]"
    // gives "Server returned 200 with an unreadable body."
    const Json doc = Json::parse(body.cbegin(), body.cend(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw ApiException(QStringLiteral("Server returned %1 with an unreadable body.").arg(status));
    // Any status below 400, redirects included, returns the object unchanged.
    if (status < 400)
        return doc;
    const auto it = doc.find("message");
    // A 404 answering {} or {"message":null} gives "Request failed (404)."
    if (it == doc.end() || it->is_null())
        throw ApiException(QStringLiteral("Request failed (%1).").arg(status));
    if (!it->is_string())
        throw TypeError("the hub's \"message\" is not a string");
    // The hub's text is redacted and then shortened before it is shown.
    throw ApiException(display_text::cut(diag::redact(QString::fromStdString(it->get<std::string>()))));
}
