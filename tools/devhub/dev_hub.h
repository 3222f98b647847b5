#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHttpServer>
#include <QObject>
#include <QPointer>
#include <QWebSocketServer>

#include "hub_state.h"

class QTcpSocket;
class QTemporaryDir;
class QTimer;
class QWebSocket;
class RoutingTcpServer;
class TlsTcpServer;

// The development hub: the device API (pairing, sync), the live link, and the /admin/ interface
// that tests and the command line use to fire rings, edit chimes, read receipts and inject
// faults. Everything runs on one event loop; state lives in HubState.
class DevHub : public QObject {
    Q_OBJECT
public:
    explicit DevHub(QString statePath = {}, QObject *parent = nullptr);
    ~DevHub() override;

    bool loadState(QString *error) { return m_state.load(error); }
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;

    // The HTTPS port that serves trigger URLs, under a certificate from the hub's own CA.
    // tlsDir empty: the certificates live in a private temporary directory that goes with
    // the hub; otherwise in tlsDir, whose CA is reused on the next start.
    bool listenTriggers(const QHostAddress &address, quint16 port, const QString &tlsDir,
                        QString *error);
    quint16 triggerPort() const;
    QString caCertificatePath() const { return m_caPath; }
    HubState &state() { return m_state; }

    // Issues a pairing code (empty: a random one) and returns its text.
    std::string issueCode(const std::string &code = {}, bool reusable = false);

    // One admin call; public so that the command line and tests share the exact behaviour.
    std::pair<int, ojson> admin(const QString &method, const QString &name, const QUrlQuery &query,
                                const QByteArray &body);

private:
    struct Link {
        int id = 0;
        QPointer<QWebSocket> socket;
        std::string deviceId;
        qint64 since = 0;
        qint64 openedAtMs = 0;
        int pings = 0;
    };
    struct ConnectFault {
        QString kind; // "", "hang", "delay", "refuse", "accept-close"
        int ms = 0;
        int status = 0;
        int remaining = -1; // -1: until cleared
    };
    struct HttpFault {
        std::string path;
        int status = 0;
        std::string body;
        std::string contentType;
        std::string location; // sent as the Location header (a redirect with a 3xx status)
        int delayMs = 0;
        bool hang = false;
        bool endless = false; // the body goes on with spaces until the client hangs up
        int remaining = -1;
    };
    // Replaces the answer of requests to trigger paths (reply: "not-json", "empty", "status",
    // "hang", "delay", "endless"); triggerId empty: any trigger path, unknown tokens included.
    struct TriggerFault {
        std::string reply;
        int status = 0;
        std::string body;
        std::string contentType;
        std::string triggerId;
        int delayMs = 0;
        int remaining = -1;
    };
    // What a trigger did lately, in monotonic milliseconds; not persisted.
    struct TriggerUse {
        std::deque<qint64> admitted; // requests let past the rate limit in the last minute
        qint64 lastRing = -1;
        int rings = 0;
    };
    struct HeldResponder;

    void setupRoutes();
    void onDeviceRequest(const QString &route, const QHttpServerRequest &request,
                         QHttpServerResponder &&responder);
    std::pair<int, ojson> pair(const QByteArray &body);
    std::pair<int, ojson> sync(const QByteArray &authorization);
    // Answers now, after delayMs, or (hang) never; endless: body is only the start of a body
    // that never ends, for clients that must stop reading at a cap.
    void answer(QHttpServerResponder &&responder, int status, const QByteArray &body,
                const QByteArray &contentType, const QByteArray &location, int delayMs, bool hang,
                bool endless = false);
    ojson endlessJson() const;

    void onTriggerRequest(const QHttpServerRequest &request, QHttpServerResponder &&responder);
    std::pair<int, ojson> createTrigger(const ojson &request);
    ojson triggerJson(const HubTrigger &trigger) const;
    std::pair<int, ojson> triggerFault(const ojson &request, int count);

    void onUpgrade(QTcpSocket *socket, const QByteArray &target);
    void finishUpgrade(QTcpSocket *socket, const QByteArray &target);
    void onNewWebSocket();
    void onText(int linkId, const QString &text);
    void onLinkGone(int linkId);

    ojson ring(const ojson &request);
    int sendToLinks(const QString &text, bool binary, const std::string &deviceId,
                    const std::string &exceptDevice = {}, int frameSize = 0);
    ojson closeLinks(const ojson &request);
    ojson revoke(const ojson &request);
    std::pair<int, ojson> fault(const ojson &request);
    ojson faultsJson() const;
    ojson linksJson() const;

    void scheduleFlap();
    void log(const QString &line);
    static void writeRaw(QTcpSocket *socket, int status, const QByteArray &body,
                         const QByteArray &contentType = "application/json");

    HubState m_state;
    QHttpServer m_http;
    RoutingTcpServer *m_tcp = nullptr;
    QHttpServer m_triggerHttp;
    TlsTcpServer *m_tls = nullptr;
    std::unique_ptr<QTemporaryDir> m_tlsTemp;
    QString m_caPath;
    QString m_triggerHost; // as it appears in trigger URLs
    QElapsedTimer m_monotonic;
    std::map<std::string, TriggerUse> m_triggerUse; // by trigger id
    std::vector<TriggerFault> m_triggerFaults;
    std::vector<ojson> m_triggerHits;
    QWebSocketServer m_ws;
    std::map<int, Link> m_links;
    int m_nextLink = 1;
    int m_openedTotal = 0;
    bool m_answerPings = true;
    bool m_stamp = false; // every ring frame carries "sent_us" for latency measurements
    ConnectFault m_connectFault;
    std::vector<HttpFault> m_httpFaults;
    std::vector<QPointer<QTcpSocket>> m_hung;
    // Links (by the device's port) that get hello and replays and are then closed at once.
    std::set<quint16> m_closeAfterHello;
    // "flap": drop every open link at random moments, a given number of times.
    QTimer *m_flapTimer = nullptr;
    int m_flapRemaining = 0;
    int m_flapMinMs = 0;
    int m_flapMaxMs = 0;
    bool m_flapAbort = false;
    std::vector<ojson> m_frames;
    std::vector<ojson> m_requests;
    // Declared after m_http so that held responders go before the sockets they write to.
    std::vector<std::unique_ptr<HeldResponder>> m_held;
};
