#pragma once

// Helpers shared by the dev hub's source files; not part of its interface.

#include <chrono>
#include <memory>
#include <string>

#include <QByteArray>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>
#include <QUrl>

#include "dev_hub.h"

struct DevHub::HeldResponder {
    QPointer<QTcpSocket> socket;
    std::unique_ptr<QHttpServerResponder> responder;
    bool endless = false; // streaming a body without end
    ~HeldResponder()
    {
        // A responder whose socket is already gone must not touch it again.
        if (!socket)
            (void)responder.release();
    }
};

namespace devhub {

// Recorded request bodies and binary frames may hold any bytes; never let them throw here.
inline QByteArray dumpBytes(const ojson &j)
{
    return QByteArray::fromStdString(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

inline ojson message(const std::string &text) { return ojson{{"message", text}}; }

inline QString methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return QStringLiteral("GET");
    case QHttpServerRequest::Method::Put: return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete: return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Post: return QStringLiteral("POST");
    case QHttpServerRequest::Method::Head: return QStringLiteral("HEAD");
    case QHttpServerRequest::Method::Options: return QStringLiteral("OPTIONS");
    case QHttpServerRequest::Method::Patch: return QStringLiteral("PATCH");
    default: return QStringLiteral("OTHER");
    }
}

inline QByteArray header(const QHttpServerRequest &request, const QByteArray &name)
{
    for (const auto &[k, v] : request.headers())
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

inline const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

inline void respond(QHttpServerResponder &responder, int status, const QByteArray &body,
             const QByteArray &contentType, const QByteArray &location)
{
    const auto code = QHttpServerResponder::StatusCode(status);
    if (location.isEmpty())
        responder.write(body, {{"Content-Type", contentType}}, code);
    else
        responder.write(body, {{"Content-Type", contentType}, {"Location", location}}, code);
}

// Form decoding, as a browser or a client building "title=Good+morning" encodes.
inline std::string formDecode(QString text)
{
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(text.toUtf8()).toStdString();
}

inline std::string trimmed(const std::string &text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

// What this process still holds to send on a socket; over TLS, before and after encryption.
inline qint64 unsent(QTcpSocket *socket)
{
    qint64 n = socket->bytesToWrite();
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        n += tls->encryptedBytesToWrite();
    return n;
}

inline qint64 wallUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace devhub
