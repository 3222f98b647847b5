#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include "models/json_util.h"

class Clock;
class QNetworkAccessManager;
class QNetworkRequest;

// A failure the hub reported, with a text ready to show.
class ApiException : public std::runtime_error {
public:
    explicit ApiException(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// No response within the time limit.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The HTTP client failed before any response (refused, name look-up, TLS).
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply member of a type the device cannot use.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The hub's HTTP device API, for one job: create, call, close.
class ApiClient {
public:
    static constexpr int kTimeoutMs = 15000;
    // The largest answer read from the hub. A sync lists every chime of the account, each a few
    // hundred bytes to a few kilobytes of definition: 4 MiB holds well over a thousand of the
    // largest. Past it the request is aborted with a clear error.
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

    ApiClient(QString baseUrl, std::optional<QString> deviceToken, Clock &clock);
    ~ApiClient();

    QCoro::Task<Json> pair(QString code, QString name);
    QCoro::Task<Json> sync();
    void close();

    static QString platformName();
    static Json _decode(int status, const QByteArray &body);

private:
    QNetworkRequest _request(const QString &path, bool withToken) const;
    QCoro::Task<Json> _send(QNetworkRequest request, QByteArray verb, QByteArray body);

    QString m_baseUrl;
    std::optional<QString> m_token;
    Clock &m_clock;
    std::unique_ptr<QNetworkAccessManager> m_http;
};
