#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

class QNetworkAccessManager;
class QNetworkReply;

// Runs the development hub as a child process on an ephemeral loopback port and drives its
// /admin/ interface. Synchronous helpers wait in a local event loop (test code only), so the
// code under test keeps running while they wait.
class DevHubFixture : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    struct Reply {
        int status = 0; // 0: no HTTP answer (see error)
        Json body;      // null when the body was not JSON
        QByteArray raw;
        QString error;
    };

    explicit DevHubFixture(QObject *parent = nullptr);
    ~DevHubFixture() override;

    // The built vornell-devhub; the VORNELL_DEVHUB environment variable overrides it.
    static QString executablePath();

    // Starts `vornell-devhub serve --port 0` plus extraArgs and waits for its port, pairing
    // code, trigger port and CA certificate. Returns false (with the hub's output in output()) when it did not come up. A
    // "--host" among extraArgs becomes the host of baseUrl().
    bool start(const QStringList &extraArgs = {}, int timeoutMs = 10000);
    // Ends the hub as SIGTERM does; true when it then exited on its own with status 0.
    bool stop();
    bool isRunning() const;

    quint16 port() const { return m_port; }
    QString baseUrl() const;   // "http://<host>:<port>", no trailing slash
    QString wsBaseUrl() const; // "ws://<host>:<port>"
    // The link address a device with this token and cursor uses.
    QString linkUrl(const QString &token, qint64 since = 0) const;
    QString pairingCode() const { return m_code; }
    // The HTTPS port of the trigger URLs and the CA that signed its certificate.
    quint16 triggerPort() const { return m_triggerPort; }
    QString caCertificatePath() const { return m_caPath; }
    // The default TLS configuration plus the hub's CA, for requests to trigger URLs only.
    QSslConfiguration trustingSslConfiguration() const;
    QString output() const { return QString::fromUtf8(m_output); }

    // One admin call. path is "/admin/..." (query allowed); a null body sends none.
    QNetworkReply *adminRequest(const QByteArray &method, const QString &path,
                                const Json &body = nullptr);
    QCoro::Task<Reply> adminAsync(QByteArray method, QString path, Json body = nullptr);
    Reply admin(const QByteArray &method, const QString &path, const Json &body = nullptr,
                int timeoutMs = 10000);

    // Conveniences over admin(); each returns the reply body (null on failure).
    Json ring(const Json &fields = Json::object()); // the stored "event"
    Json ringMany(int count, const Json &fields = Json::object()); // "events"
    QString issueCode(bool reusable = false, const QString &token = {});
    Json addDevice(const QString &name = QStringLiteral("Test device"), const QString &token = {});
    Json renameDevice(const QString &deviceId, const QString &name);
    Json setChime(const Json &chime); // upsert by slug; version bumps when not given
    Json setChimes(const Json &array);
    Json chimes();
    Json events();
    Json receipts(const QString &deviceId = {}); // the "receipts" array
    QStringList receiptTexts(const QString &deviceId = {});
    Json frames();   // every frame devices sent, in order
    Json requests(); // every device API request (method, path, headers, body)
    Json links();    // {"links":[...],"open":n,"opened_total":n,"hung":n}
    int openLinks();
    Json fault(const Json &request);
    Json clearFaults();
    Json closeLinks(bool abort = false);
    Json revoke(const QString &deviceId);
    // frameSize > 0: the hub's largest outgoing frame for this message (one big frame).
    Json sendRaw(const QString &text, bool binary = false, qint64 frameSize = 0);

    // Trigger URLs. createTrigger returns the "trigger" object (with "id", "token", "url");
    // fields: name, chime, title, body, cooldown_ms, rate_limit, rate_limit_error.
    Json createTrigger(const Json &fields = Json::object());
    Json deleteTrigger(const QString &id);
    Json triggers();    // the "triggers" array
    Json triggerHits(); // every request to the trigger port: method, path, query, headers, status
    Json clearTriggerHits();

    bool waitForOpenLinks(int count, int timeoutMs = 5000);
    bool waitForOpenedTotal(int count, int timeoutMs = 5000);
    bool waitForReceipts(int count, int timeoutMs = 5000);

private:
    void readOutput();

    QProcess m_process;
    QNetworkAccessManager *m_nam = nullptr;
    QByteArray m_output;
    quint16 m_port = 0;
    QString m_host = QStringLiteral("127.0.0.1");
    QString m_code;
    quint16 m_triggerPort = 0;
    QString m_caPath;
};
