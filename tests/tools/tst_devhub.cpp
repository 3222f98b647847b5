/*
 * Exercises the development hub as a separate process through DevHubFixture: its plain HTTP device
 * API, the WebSocket device link, the TLS trigger port, its admin fault injection, its command
 * line and its state file. Tests drive the hub with QNetworkAccessManager requests and LinkClient
 * sockets, compare replies byte for byte, and read the hub's own records (requests, receipts,
 * frames, trigger hits, state) back through its admin API. One hub started in initTestCase serves
 * most tests, so each test makes its own devices and triggers, reads cursors or counts before
 * acting, and init() clears faults an earlier test left behind; tests that need special start
 * options run a fixture of their own.
 */
#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include "devhub_fixture.h"

using Json = nlohmann::ordered_json;

namespace {

// One request's outcome. status stays 0 when no HTTP answer arrived, and json is a discarded value
// when the body does not parse, because parsing is done without exceptions.
struct HttpResult {
    int status = 0;
    QByteArray body;
    Json json;
    qint64 elapsedMs = 0;
    // Only trigger() fills this; http() leaves it at NoError.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Set when the TLS handshake reported certificate errors, which happens when the hub's CA was
    // not trusted.
    bool sslErrors = false;
};

// A bare device: one WebSocket to the hub that records what arrives.
class LinkClient : public QObject {
public:
    QWebSocket ws;
    // Every text frame in arrival order; in these tests frame 0 is the hub's hello.
    QStringList texts;
    QByteArrayList binaries;
    // Both flags latch and are never reset, so they describe the whole life of the client,
    // reconnects included.
    bool connected = false;
    bool disconnected = false;
    QString error;

    LinkClient()
    {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString &t) { texts << t; });
        connect(&ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &b) { binaries << b; });
        connect(&ws, &QWebSocket::connected, this, [this] { connected = true; });
        connect(&ws, &QWebSocket::disconnected, this, [this] { disconnected = true; });
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        // The error signal was renamed in newer Qt, so the connection depends on the Qt version.
        connect(&ws, &QWebSocket::errorOccurred, this, [this] { error = ws.errorString(); });
#else
        connect(&ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                [this] { error = ws.errorString(); });
#endif
    }
    void open(const QString &url) { ws.open(QUrl(url)); }
    // Stops waiting as soon as the socket disconnects, so a refused handshake fails quickly
    // instead of using the whole timeout.
    bool waitConnected(int ms = 5000) { return QTest::qWaitFor([&] { return connected || disconnected; }, ms) && connected; }
    // n is the total number of frames received so far, not new ones: hello plus two replays is 3.
    bool waitTexts(int n, int ms = 5000) { return QTest::qWaitFor([&] { return texts.size() >= n; }, ms); }
    // An index past the end yields an empty string, which parses to a discarded value instead of
    // throwing.
    Json frame(int i) const { return Json::parse(texts.value(i).toStdString(), nullptr, false); }
    // Json is ordered_json, so the keys come back in the order the hub wrote them, which the
    // member-order checks depend on.
    QStringList keys(int i) const
    {
        QStringList out;
        const Json f = frame(i);
        for (const auto &[k, v] : f.items())
            out << QString::fromStdString(k);
        return out;
    }
};

} // namespace

class TestDevHub : public QObject {
    Q_OBJECT

    DevHubFixture hub;
    QNetworkAccessManager nam;

    // Sends to the hub's plain base URL and blocks in a local loop until the reply finishes or 10
    // s pass; a reply still running is read as it stands, with status 0 when no header arrived.
    HttpResult http(const QByteArray &method, const QString &path, const QByteArray &body = {},
                    const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(QUrl(hub.baseUrl() + path));
        for (const auto &[k, v] : headers)
            request.setRawHeader(k, v);
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply = nam.sendCustomRequest(request, method, body);
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        HttpResult r;
        r.elapsedMs = timer.elapsed();
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
        r.json = Json::parse(r.body.toStdString(), nullptr, false);
        reply->deleteLater();
        return r;
    }

    // An empty authorization sends no header at all, which is a different case from an empty
    // header value.
    HttpResult syncWith(const QByteArray &authorization)
    {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!authorization.isEmpty())
            headers.append({"authorization", authorization});
        return http("GET", "/v1/device/sync", {}, headers);
    }

    // A GET of a trigger URL over real TLS. trust: this request (only) trusts the hub's CA.
    // Each call has its own manager, so no connection or TLS session carries over.
    HttpResult trigger(const QString &url, bool trust = true, int timeoutMs = 10000,
                       const DevHubFixture *from = nullptr)
    {
        // A manager of its own per call means a TLS session made while trusting the CA cannot
        // carry over into an untrusted request.
        QNetworkAccessManager own;
        QNetworkRequest request{QUrl(url)};
        if (trust) {
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            // from picks another fixture's CA, for hubs a test starts itself.
            config.addCaCertificates(QSslCertificate::fromPath((from ? from : &hub)->caCertificatePath()));
            request.setSslConfiguration(config);
        }
        // The transfer timeout makes a hung answer end with OperationCanceledError; the loop's
        // extra 5 s only keeps the test from waiting forever.
        request.setTransferTimeout(timeoutMs);
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply = own.get(request);
        HttpResult r;
        // The lambda writes into r, which lives until the reply is deleted below.
        connect(reply, &QNetworkReply::sslErrors, this, [&r] { r.sslErrors = true; });
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs + 5000, &loop, &QEventLoop::quit);
        loop.exec();
        r.elapsedMs = timer.elapsed();
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.error = reply->error();
        r.body = reply->readAll();
        r.json = Json::parse(r.body.toStdString(), nullptr, false);
        delete reply;
        return r;
    }

    // A trigger without the member gives an empty string rather than throwing.
    static QString url(const Json &trigger) { return QString::fromStdString(trigger.value("url", std::string())); }
    static QString id(const Json &trigger) { return QString::fromStdString(trigger.value("id", std::string())); }
    // Counts the events the hub reports at this moment; tests compare the count before and after
    // acting.
    size_t eventCount() { return hub.events().value("events", Json::array()).size(); }

    // Closes every device link of earlier tests, so a ring's "delivered" counts only ours.
    bool noOpenLinks()
    {
        // closeLinks(true) aborts every link; the wait then confirms the hub itself counts none
        // open.
        hub.closeLinks(true);
        return hub.waitForOpenLinks(0);
    }

    static QString token(const Json &device) { return QString::fromStdString(device.value("device_token", std::string())); }
    static QString deviceId(const Json &device) { return QString::fromStdString(device.value("device_id", std::string())); }
    // -1 when the hub's events reply carries no cursor.
    qint64 hubCursor() { return hub.events().value("cursor", qint64(-1)); }

    // openssl's exit status and what it printed.
    static std::pair<int, QString> openssl(const QString &dir, const QStringList &args)
    {
        // Channels are merged so failure text is part of the returned output; -1 and a message
        // come back when openssl does not finish within 30 s.
        QProcess p;
        p.setWorkingDirectory(dir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(30000))
            return {-1, QStringLiteral("openssl did not finish")};
        return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
    }

private Q_SLOTS:
    // The development authority signs for loopback names only: a certificate it makes for another
    // name is refused by a verifier, whoever holds its key.
    void authorityIsBoundToLoopback()
    {
        QTemporaryDir tls;
        // Started with --tls-dir, the hub keeps its CA files, key included, in that directory,
        // which the signing step below needs.
        DevHubFixture kept;
        QVERIFY2(kept.start({QStringLiteral("--tls-dir"), tls.path()}), qPrintable(kept.output()));
        const auto shown = openssl(tls.path(), {"x509", "-in", "ca.pem", "-noout", "-ext", "nameConstraints"});
        QCOMPARE(shown.first, 0);
        // The constraint must be critical and permit only the 127/8 range and localhost; a
        // non-critical constraint could be ignored by a verifier.
        QVERIFY2(shown.second.contains(QLatin1String("critical")) && shown.second.contains(QLatin1String("IP:127.0.0.0/255.0.0.0"))
                     && shown.second.contains(QLatin1String("DNS:localhost")),
                 qPrintable(shown.second));
        for (const auto &[name, accepted] : {std::pair{QStringLiteral("IP:127.0.0.2"), true},
                                             std::pair{QStringLiteral("DNS:hub.vornell.app"), false},
                                             std::pair{QStringLiteral("IP:192.0.2.7"), false}}) {
            QFile ext(tls.filePath(QStringLiteral("probe.ext")));
            QVERIFY(ext.open(QIODevice::WriteOnly));
            ext.write("subjectAltName=" + name.toLatin1() + "\n");
            ext.close();
            // A new key and request each round, written over the previous round's files.
            QCOMPARE(openssl(tls.path(), {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                          "-keyout", "probe.key", "-out", "probe.csr", "-subj", "/CN=probe"}).first, 0);
            // Signed with the CA's real key, so the name constraint is the only thing that can
            // make verification fail.
            QCOMPARE(openssl(tls.path(), {"x509", "-req", "-in", "probe.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                                          "7", "-days", "1", "-extfile", "probe.ext", "-out", "probe.pem"}).first, 0);
            const auto verified = openssl(tls.path(), {"verify", "-CAfile", "ca.pem", "probe.pem"});
            // openssl verify exits 0 only when it accepts the chain; that must match the expected
            // outcome for each name.
            QVERIFY2((verified.first == 0) == accepted, qPrintable(name + ": " + verified.second));
        }
    }

    void initTestCase()
    {
        QVERIFY2(hub.start(), qPrintable(hub.output()));
        QVERIFY(hub.port() > 0);
        // Pairing codes are four upper-case letters, a dash and four digits.
        QVERIFY(QRegularExpression("^[A-Z]{4}-[0-9]{4}$").match(hub.pairingCode()).hasMatch());
        QVERIFY(hub.output().startsWith(QStringLiteral("listening on port %1\n").arg(hub.port())));
        const QStringList lines = hub.output().split(QLatin1Char('\n'));
        QVERIFY(hub.triggerPort() > 0 && hub.triggerPort() != hub.port());
        // The printed lines are read by position: the port first, the trigger port third, the CA
        // path fourth.
        QCOMPARE(lines.value(2), QStringLiteral("trigger port: %1").arg(hub.triggerPort()));
        QCOMPARE(lines.value(3), QStringLiteral("trigger CA certificate: %1").arg(hub.caCertificatePath()));
        QVERIFY(QFileInfo(hub.caCertificatePath()).isAbsolute());
        const QList<QSslCertificate> ca = QSslCertificate::fromPath(hub.caCertificatePath());
        QCOMPARE(ca.size(), 1);
        // One self-signed certificate: the hub's own root, which clients must add to trust
        // triggers.
        QVERIFY(ca.first().isSelfSigned());
        // Only public certificates lie around; the private keys were taken into memory.
        const QStringList files = QFileInfo(hub.caCertificatePath()).dir().entryList(QDir::Files);
        // The main hub runs without --tls-dir, so no key file may be in the CA's directory.
        QVERIFY2(!files.join(' ').contains(".key"), qPrintable(files.join(' ')));
    }

    // A fault left over by a test that failed midway would otherwise hit the next test's first
    // request.
    void init() { hub.clearFaults(); }

    void pair_data()
    {
        QTest::addColumn<QByteArray>("body"); // %CODE% is a fresh code, %USED% an already used one
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // %PRINTED% is the code printed at start, %code% a freshly issued one sent in lower case,
        // so the hub must accept codes case-insensitively.
        QTest::newRow("printed code") << QByteArray(R"({"code":"%PRINTED%","name":"Desk","platform":"linux"})") << 200 << "";
        QTest::newRow("fresh code, lower case") << QByteArray(R"({"code":"%code%","name":"Laptop","platform":"windows"})") << 200 << "";
        QTest::newRow("wrong code") << QByteArray(R"({"code":"ZZZZ-0000","name":"Desk","platform":"linux"})") << 400 << "Invalid or expired pairing code.";
        QTest::newRow("code used before") << QByteArray(R"({"code":"%USED%","name":"Desk","platform":"linux"})") << 400 << "Invalid or expired pairing code.";
        QTest::newRow("code not a string") << QByteArray(R"({"code":1234,"name":"Desk","platform":"linux"})") << 400 << "A pairing code is required.";
        QTest::newRow("body not JSON") << QByteArray("code=ABCD-1234") << 400 << "Request body must be a JSON object.";
        // Bytes that are not UTF-8 get the same answer as text that is not JSON.
        QTest::newRow("body not UTF-8") << QByteArray("\xff\xfe{\"code\"") << 400 << "Request body must be a JSON object.";
        QTest::newRow("body an array") << QByteArray(R"(["ABCD-1234"])") << 400 << "Request body must be a JSON object.";
    }

    void pair()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, message);
        body.replace("%PRINTED%", hub.pairingCode().toUtf8());
        // Every row issues a fresh code, whether the row uses it or not.
        body.replace("%code%", hub.issueCode().toLower().toUtf8());
        // The used code is paired once first, so the row's request is the second use of it.
        if (body.contains("%USED%")) {
            const QString used = hub.issueCode();
            const QByteArray first = QStringLiteral(R"({"code":"%1","name":"A","platform":"linux"})").arg(used).toUtf8();
            QCOMPARE(http("POST", "/v1/device/pair", first, {{"content-type", "application/json"}}).status, 200);
            body.replace("%USED%", used.toUtf8());
        }

        const HttpResult r = http("POST", "/v1/device/pair", body, {{"content-type", "application/json"}});
        QCOMPARE(r.status, status);
        QCOMPARE(hub.admin("GET", "/admin/requests").status, 200); // whatever bytes were recorded
        QVERIFY2(r.json.is_object(), r.body.constData());
        if (status != 200) {
            QCOMPARE(QString::fromStdString(r.json.value("message", std::string())), message);
            return;
        }
        QVERIFY(r.json["device_token"].is_string() && !r.json["device_token"].get<std::string>().empty());
        QVERIFY(r.json["device_id"].is_string());
        // The hub keeps the request exactly as sent, for checks of member order and headers.
        const Json last = hub.requests().back();
        // The last recorded request is this pair call, and its body must be the exact bytes sent.
        QCOMPARE(QByteArray::fromStdString(last["body"].get<std::string>()), body);
        const Json sent = Json::parse(body.toStdString());
        // A sync with the new token shows name and platform as stored; comparing dumps also checks
        // their JSON types.
        const Json synced = syncWith("Bearer " + QByteArray::fromStdString(r.json["device_token"].get<std::string>())).json;
        QCOMPARE(synced["device"]["name"].dump(), sent["name"].dump());
        QCOMPARE(synced["device"]["platform"].dump(), sent["platform"].dump());
    }

    void sync_data()
    {
        QTest::addColumn<QString>("auth"); // "none", "basic", "unknown", "revoked", "valid", "lower-case scheme"
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("no authorization") << "none" << 401 << "Missing device token.";
        QTest::newRow("not a bearer") << "basic" << 401 << "Missing device token.";
        QTest::newRow("unknown token") << "unknown" << 401 << "Unknown or revoked device token.";
        QTest::newRow("revoked token") << "revoked" << 401 << "Unknown or revoked device token.";
        QTest::newRow("valid token") << "valid" << 200 << "";
        QTest::newRow("lower-case scheme") << "lower-case scheme" << 200 << "";
    }

    void sync()
    {
        QFETCH(QString, auth);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Each row makes a fresh device, so revoking one in the revoked row cannot affect another
        // row.
        const Json device = hub.addDevice(QStringLiteral("Sync box"));
        const std::string t = device["device_token"].get<std::string>();
        QByteArray header;
        // The "none" row matches no branch, so header stays empty and syncWith sends no
        // authorization.
        if (auth == "basic") header = "Basic " + QByteArray::fromStdString(t);
        if (auth == "unknown") header = "Bearer dt_nobody";
        if (auth == "revoked") {
            hub.revoke(deviceId(device));
            header = "Bearer " + QByteArray::fromStdString(t);
        }
        if (auth == "valid") header = "Bearer " + QByteArray::fromStdString(t);
        if (auth == "lower-case scheme") header = "bearer " + QByteArray::fromStdString(t);

        // Chimes travel verbatim, odd members and member order included.
        const Json odd = Json::parse(R"({"version":7,"slug":"odd","spec":{"notify":{"ringSeconds":"x"}},"extra":[1,2]})");
        // The chime and the rename are set before the sync, so a 200 answer must already reflect
        // both.
        hub.setChime(odd);
        hub.renameDevice(deviceId(device), QStringLiteral("Renamed on hub"));

        const HttpResult r = syncWith(header);
        QCOMPARE(r.status, status);
        if (status != 200) {
            QCOMPARE(QString::fromStdString(r.json.value("message", std::string())), message);
            return;
        }
        // The whole chime list must match the admin view, with the odd chime last and unchanged.
        QCOMPARE(r.json["chimes"].dump(), hub.chimes().dump());
        QCOMPARE(r.json["chimes"].back().dump(), odd.dump());
        QCOMPARE(r.json["device"]["name"].get<std::string>(), std::string("Renamed on hub"));
    }

    void chimeVersionsBump()
    {
        // No version given, so the hub numbers them: 1 for the first chime with this slug, 2 for
        // the second.
        const Json first = hub.setChime({{"slug", "bump"}, {"name", "Bump"}, {"spec", Json::object()}});
        QCOMPARE(first["version"].get<int>(), 1);
        const Json second = hub.setChime({{"slug", "bump"}, {"name", "Bump"}, {"spec", Json::object()}});
        QCOMPARE(second["version"].get<int>(), 2);
        // A ring names the chime's current version unless told otherwise.
        QCOMPARE(hub.ring({{"chime", "bump"}})["chime_version"].get<int>(), 2);
        // An explicit chime_version is kept even when no such version exists.
        QCOMPARE(hub.ring({{"chime", "bump"}, {"chime_version", 9}})["chime_version"].get<int>(), 9);
    }

    void linkHelloReplayAndLive()
    {
        const Json device = hub.addDevice(QStringLiteral("Linked"));
        const qint64 before = hubCursor();
        // The three events take seq values before+1, before+2 and before+3.
        const Json events = hub.ringMany(3, {{"title", "Earlier"}});
        QCOMPARE(events.size(), size_t(3));

        LinkClient link;
        // The since value excludes its own event: with before at 10, events 11 to 13 and since 11,
        // only 12 and 13 are replayed, and hello reports cursor 13.
        link.open(hub.linkUrl(token(device), before + 1));
        QVERIFY(link.waitConnected());
        QVERIFY(link.waitTexts(3));
        QCOMPARE(link.frame(0).dump(), Json({{"t", "hello"}, {"cursor", before + 3}}).dump());
        for (int i = 1; i <= 2; ++i) {
            Json expected = events[i];
            // A replay is the stored event with "replay": true appended last, which the ordered
            // dump comparison checks.
            expected["replay"] = true;
            QCOMPARE(link.frame(i).dump(), expected.dump());
        }

        const Json live = hub.ring({{"chime", "doorbell"}, {"title", "Front door"}, {"body", "Someone is there"},
                                    {"vars", {{"who", "courier"}, {"n", 3}}}, {"ttl", 60},
                                    {"source", "button"}, {"source_name", "Porch"}});
        QVERIFY(link.waitTexts(4));
        // The live frame must equal the admin ring reply byte for byte.
        QCOMPARE(link.frame(3).dump(), live.dump());
        QCOMPARE(link.keys(3), (QStringList{"t", "id", "chime", "chime_version", "title", "body",
                                             "vars", "at", "ttl", "source", "source_name", "seq"}));
        QCOMPARE(live["seq"].get<qint64>(), before + 4);

        // A null in the admin request leaves the member out, so device defaults can be exercised.
        const Json bare = hub.ring({{"at", nullptr}, {"ttl", nullptr}, {"chime", nullptr}, {"source", nullptr}, {"chime_version", nullptr}});
        QVERIFY(link.waitTexts(5));
        QCOMPARE(link.keys(4), (QStringList{"t", "id", "seq"}));
        QCOMPARE(link.frame(4).dump(), bare.dump());
    }

    void pingPong()
    {
        const Json device = hub.addDevice();
        LinkClient link;
        link.open(hub.linkUrl(token(device)));
        QVERIFY(link.waitConnected());
        QVERIFY(link.waitTexts(1)); // hello (and replays)
        // Replays may follow hello, so the count is taken as it stands before pinging.
        const int base = link.texts.size();
        link.ws.sendTextMessage(QStringLiteral(R"({"t":"ping"})"));
        QVERIFY(link.waitTexts(base + 1));
        QCOMPARE(link.texts.last(), QStringLiteral(R"({"t":"pong"})"));

        // After this fault the hub counts pings but does not answer them.
        hub.fault({{"kind", "pings"}, {"answer", false}});
        link.ws.sendTextMessage(QStringLiteral(R"({"t":"ping"})"));
        QTest::qWait(300);
        // Still one pong after 300 ms, yet the hub's link record shows both pings received.
        QCOMPARE(link.texts.size(), base + 1);
        const Json links = hub.links()["links"];
        QVERIFY(std::any_of(links.begin(), links.end(), [&](const Json &l) {
            return l["device_id"] == device["device_id"] && l["pings"] == 2;
        }));
    }

    void receiptsVerbatimAndAnswered()
    {
        const Json a = hub.addDevice(QStringLiteral("A"));
        const Json b = hub.addDevice(QStringLiteral("B"));
        // Receipts from earlier tests are cleared, so the lists below compare exactly.
        hub.admin("DELETE", "/admin/receipts");
        LinkClient la, lb;
        // Opened at the current cursor, so each link gets only its hello frame.
        la.open(hub.linkUrl(token(a), hubCursor()));
        lb.open(hub.linkUrl(token(b), hubCursor()));
        QVERIFY(la.waitConnected() && lb.waitConnected());
        QVERIFY(la.waitTexts(1) && lb.waitTexts(1));

        // The receipts vary member order and repeat id e1, to show the hub stores each text
        // verbatim.
        const QStringList sent = {
            R"({"t":"ack","id":"e1","outcome":"rang"})",
            R"({"t":"ack","id":"e1","outcome":"acknowledged","at":1767225600000})",
            R"({"outcome":"dismissed","t":"ack","id":"e0","at":5})",
            R"({"t":"ack","id":"e2","outcome":"silent","reason":"expired"})",
        };
        // Text that is not JSON is not kept as a receipt, since the recorded list equals sent
        // alone.
        la.ws.sendTextMessage(QStringLiteral("not json at all"));
        for (const QString &text : sent)
            la.ws.sendTextMessage(text);
        QVERIFY(hub.waitForReceipts(sent.size()));
        QCOMPARE(hub.receiptTexts(), sent);
        QCOMPARE(hub.receiptTexts(deviceId(a)), sent);
        QVERIFY(hub.receiptTexts(deviceId(b)).isEmpty());

        // Only the acknowledgement is answered, and only to the other device.
        QVERIFY(lb.waitTexts(2));
        // The extra wait gives a second answered frame time to arrive, which would break the exact
        // comparison.
        QTest::qWait(200);
        // Only the acknowledged outcome for e1 produces an answer; rang, dismissed and silent do
        // not.
        QCOMPARE(lb.texts.mid(1), QStringList{R"({"t":"answered","id":"e1"})"});
        QCOMPARE(la.texts.size(), 1);
    }

    void connectFaults_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<QString>("errorContains");
        QTest::newRow("refuse: socket dropped") << QByteArray(R"({"kind":"refuse","count":1})") << false << 0 << "";
        QTest::newRow("refuse: HTTP 503") << QByteArray(R"({"kind":"refuse","status":503,"count":1})") << false << 0 << "503";
        // 450 rather than 500 leaves room for timer slack.
        QTest::newRow("delay") << QByteArray(R"({"kind":"delay","ms":500,"count":1})") << true << 450 << "";
        QTest::newRow("hang: handshake never answered") << QByteArray(R"({"kind":"hang","count":1})") << false << 0 << "";
    }

    void connectFaults()
    {
        QFETCH(QByteArray, fault);
        QFETCH(bool, connects);
        QFETCH(int, minMs);
        QFETCH(QString, errorContains);
        const Json device = hub.addDevice();
        hub.fault(Json::parse(fault.toStdString()));
        const bool hang = fault.contains("hang");

        QElapsedTimer timer;
        timer.start();
        LinkClient first;
        first.open(hub.linkUrl(token(device), hubCursor()));
        if (hang) {
            // The hung counter shows the connect reached the hub; after 700 ms more the client
            // must be neither connected nor disconnected.
            QVERIFY(QTest::qWaitFor([&] { return hub.links().value("hung", 0) >= 1; }, 3000));
            QTest::qWait(700);
            QVERIFY(!first.connected && !first.disconnected);
        } else {
            // minMs 0 for the refusals makes the time check pass for any duration.
            QCOMPARE(first.waitConnected(), connects);
            QVERIFY(timer.elapsed() >= minMs);
            if (!errorContains.isEmpty())
                QVERIFY2(first.error.contains(errorContains), qPrintable(first.error));
        }

        // The fault was for one connect only.
        LinkClient second;
        // A second client on the same device shows count 1 left the next connect alone.
        second.open(hub.linkUrl(token(device), hubCursor()));
        QVERIFY(second.waitConnected());
        QVERIFY(second.waitTexts(1));
        QCOMPARE(second.frame(0)["t"].get<std::string>(), std::string("hello"));
    }

    void acceptThenCloseFromTheCommandLine()
    {
        const Json device = hub.addDevice();
        // Taken before the two rings, so both are replayed to the first link below.
        const qint64 since = hubCursor();
        hub.ringMany(2);
        QProcess cli;
        // The command line sets the fault on the running hub through its port; exit status 0 means
        // it was accepted.
        cli.start(DevHubFixture::executablePath(),
                  {"fault", "accept-close", "--count", "1", "--port", QString::number(hub.port())});
        QVERIFY(cli.waitForFinished(15000));
        QCOMPARE(cli.exitCode(), 0);
        QCOMPARE(hub.admin("GET", "/admin/faults").body["connect"]["kind"].get<std::string>(), std::string("accept-close"));

        // The handshake completes, hello and the replays arrive, then the hub closes.
        LinkClient first;
        first.open(hub.linkUrl(token(device), since));
        QVERIFY(first.waitConnected());
        QVERIFY(QTest::qWaitFor([&] { return first.disconnected; }, 5000));
        // Hello plus the two replays, and nothing after them.
        QCOMPARE(first.texts.size(), 3);
        QCOMPARE(first.frame(0)["t"].get<std::string>(), std::string("hello"));
        QCOMPARE(first.frame(2)["replay"].dump(), std::string("true"));
        // The hub closes with a going-away code rather than dropping the connection.
        QCOMPARE(first.ws.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);

        // For one connect only.
        LinkClient second;
        second.open(hub.linkUrl(token(device), hubCursor()));
        QVERIFY(second.waitConnected());
        QTest::qWait(300);
        QVERIFY(!second.disconnected);
        // The second link stays up for 300 ms and is the only link the hub counts as open.
        QCOMPARE(hub.openLinks(), 1);
    }

    void revokedDeviceLosesLink()
    {
        const Json device = hub.addDevice();
        LinkClient link;
        link.open(hub.linkUrl(token(device), hubCursor()));
        QVERIFY(link.waitConnected());
        // Revoking closes the live link with a policy-violation code.
        hub.revoke(deviceId(device));
        QVERIFY(QTest::qWaitFor([&] { return link.disconnected; }, 3000));
        QCOMPARE(link.ws.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);

        // A device turns "401" in the error text into its revoked message.
        LinkClient again;
        again.open(hub.linkUrl(token(device)));
        // The handshake is refused, and the socket's error text carries the 401 status.
        QVERIFY(!again.waitConnected());
        QVERIFY2(again.error.contains("401"), qPrintable(again.error));
    }

    void rawFramesAndClose_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::newRow("close frame") << false;
        QTest::newRow("TCP abort") << true;
    }

    void rawFramesAndClose()
    {
        QFETCH(bool, abort);
        const Json device = hub.addDevice();
        LinkClient link;
        link.open(hub.linkUrl(token(device), hubCursor()));
        QVERIFY(link.waitConnected());
        QVERIFY(link.waitTexts(1));
        // Raw frames go to links the hub has registered, so it must count this one before sending.
        QVERIFY(hub.waitForOpenLinks(1));

        hub.sendRaw(QStringLiteral("{not json"));
        // The malformed fault makes the hub send a ring frame cut short, seen below as the third
        // text.
        hub.fault({{"kind", "malformed"}});
        // true sends the bytes as a binary frame.
        hub.sendRaw(QStringLiteral("\x01\x02"), true);
        QVERIFY(link.waitTexts(3));
        QCOMPARE(link.texts.mid(1), (QStringList{"{not json", R"({"t":"ring","id":)"}));
        QVERIFY(QTest::qWaitFor([&] { return link.binaries.size() == 1; }, 3000));
        // The hub records frames from clients; the wait below looks for this one flagged as
        // binary.
        link.ws.sendBinaryMessage(QByteArray("\xff\x00\xfe", 3));
        QVERIFY(QTest::qWaitFor([&] {
            const auto r = hub.admin("GET", "/admin/frames");
            return r.status == 200 && !r.body["frames"].empty() && r.body["frames"].back().value("binary", false);
        }, 3000));

        // An abort drops TCP with no close frame, so the close code is checked only for the
        // close-frame row.
        QCOMPARE(hub.closeLinks(abort)["closed"].get<int>(), 1);
        QVERIFY(QTest::qWaitFor([&] { return link.disconnected; }, 3000));
        if (!abort)
            QCOMPARE(link.ws.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
        QVERIFY(hub.waitForOpenLinks(0));
    }

    void flapDropsLinksAtRandom()
    {
        const Json device = hub.addDevice();
        const QString url = hub.linkUrl(token(device), hubCursor());
        LinkClient link;
        int reconnects = 0;
        // Each drop is answered by reopening 5 ms later, like a device that reconnects.
        connect(&link.ws, &QWebSocket::disconnected, &link, [&] {
            ++reconnects;
            QTimer::singleShot(5, &link, [&] { link.open(url); });
        });
        link.open(url);
        QVERIFY(link.waitConnected());
        // The hub's running total of opened links, so the check below counts only this test's
        // reconnects.
        const int openedBefore = hub.links()["opened_total"].get<int>();

        // Five drops, each after a random 20 to 80 ms.
        hub.fault({{"kind", "flap"}, {"times", 5}, {"min_ms", 20}, {"max_ms", 80}});
        QVERIFY(QTest::qWaitFor([&] { return hub.admin("GET", "/admin/faults").body.value("flap_remaining", -1) == 0; }, 10000));
        // Five drops mean five more opens, and the last reconnect leaves one link open.
        QVERIFY(hub.waitForOpenedTotal(openedBefore + 5));
        QVERIFY(hub.waitForOpenLinks(1));
        QCOMPARE(reconnects, 5);
        // Disconnected first, so closing the socket when link is destroyed does not schedule
        // another open.
        disconnect(&link.ws, &QWebSocket::disconnected, &link, nullptr);
    }

    void stampedRings()
    {
        const Json device = hub.addDevice();
        LinkClient link;
        link.open(hub.linkUrl(token(device), hubCursor()));
        QVERIFY(link.waitConnected());
        QVERIFY(link.waitTexts(1));
        // sent_us is in microseconds; the bounds allow 1 ms of slack on either side.
        const qint64 before = QDateTime::currentMSecsSinceEpoch() * 1000;
        hub.ring({{"stamp", true}});
        QVERIFY(link.waitTexts(2));
        const Json frame = link.frame(1);
        QVERIFY(frame["sent_us"].is_number_integer());
        QVERIFY(frame["sent_us"].get<qint64>() >= before - 1000);
        QVERIFY(frame["sent_us"].get<qint64>() <= QDateTime::currentMSecsSinceEpoch() * 1000 + 1000);
    }

    void httpFaults_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("minMs");
        QTest::newRow("HTML error page") << QByteArray(R"({"kind":"http","path":"/v1/device/sync","status":500,"body":"<html>oops</html>","content_type":"text/html","count":1})")
                                         << 500 << QByteArray("<html>oops</html>") << 0;
        QTest::newRow("empty 200") << QByteArray(R"({"kind":"http","path":"/v1/device/sync","status":200,"body":"","count":1})")
                                   << 200 << QByteArray() << 0;
        // No status or body are given, so the usual answer is sent late; the path /v1/device must
        // still delay the sync request, so it matches as a prefix.
        QTest::newRow("slow answer") << QByteArray(R"({"kind":"http","path":"/v1/device","delay_ms":400,"count":1})")
                                     << 200 << QByteArray() << 380;
    }

    void httpFaults()
    {
        QFETCH(QByteArray, fault);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, minMs);
        const Json device = hub.addDevice();
        const QByteArray auth = "Bearer " + token(device).toUtf8();
        hub.fault(Json::parse(fault.toStdString()));
        const HttpResult faulty = syncWith(auth);
        QCOMPARE(faulty.status, status);
        // The slow row gets the usual JSON, so it checks for chimes instead of exact bytes.
        if (minMs == 0)
            QCOMPARE(faulty.body, body);
        else
            QVERIFY(faulty.json.contains("chimes"));
        QVERIFY(faulty.elapsedMs >= minMs);

        // The next sync is answered as usual, so count 1 covered only one request.
        const HttpResult next = syncWith(auth);
        QCOMPARE(next.status, 200);
        QVERIFY(next.json.contains("chimes"));
    }

    void stateSurvivesRestart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("hub.json");
        DevHubFixture own;
        // The code is given in lower case and reported in upper case.
        QVERIFY2(own.start({"--state", path, "--code", "keep-1234"}), qPrintable(own.output()));
        QCOMPARE(own.pairingCode(), QStringLiteral("KEEP-1234"));
        // A token with spaces and &=+ checks that linkUrl encodes it and that the hub decodes it
        // the same way after a restart.
        const Json device = own.addDevice(QStringLiteral("Kept"), QStringLiteral("tok &=+ spaced"));
        own.setChime({{"slug", "kept"}, {"version", 4}, {"spec", Json::object()}});
        own.ringMany(2);
        own.stop();

        // Restarted without --code; devices, chimes and events come back from the state file.
        QVERIFY2(own.start({"--state", path}), qPrintable(own.output()));
        LinkClient link;
        link.open(own.linkUrl(QStringLiteral("tok &=+ spaced")));
        QVERIFY(link.waitConnected());
        QVERIFY(link.waitTexts(3));
        // Cursor 2 for this hub's two rings; with no since, both come back as replays.
        QCOMPARE(link.frame(0)["cursor"].get<int>(), 2);
        QCOMPARE(link.frame(2)["replay"].dump(), std::string("true"));
        QCOMPARE(own.chimes().back()["version"].get<int>(), 4);
        QCOMPARE(own.admin("GET", "/admin/devices").body["devices"][0]["name"].get<std::string>(), std::string("Kept"));
    }

    void commandLine()
    {
        QProcess cli;
        // The ring command prints the hub's reply on stdout, with the event under "event".
        cli.start(DevHubFixture::executablePath(),
                  {"ring", "--port", QString::number(hub.port()), "--title", "From CLI", "--var", "room=hall", "--ttl", "42"});
        QVERIFY(cli.waitForFinished(15000));
        QCOMPARE(cli.exitCode(), 0);
        const Json reply = Json::parse(cli.readAllStandardOutput().toStdString(), nullptr, false);
        QCOMPARE(reply["event"]["title"].get<std::string>(), std::string("From CLI"));
        // --var key=value becomes a member of vars.
        QCOMPARE(reply["event"]["vars"].dump(), std::string(R"({"room":"hall"})"));
        QCOMPARE(reply["event"]["ttl"].get<int>(), 42);

        cli.start(DevHubFixture::executablePath(), {"code", "--port", QString::number(hub.port())});
        QVERIFY(cli.waitForFinished(15000));
        QCOMPARE(cli.exitCode(), 0);
        // code prints one fresh code and a newline, nothing else.
        QVERIFY(QRegularExpression("^[A-Z]{4}-[0-9]{4}\n$").match(QString::fromUtf8(cli.readAllStandardOutput())).hasMatch());

        cli.start(DevHubFixture::executablePath(), {"--help"});
        QVERIFY(cli.waitForFinished(15000));
        QCOMPARE(cli.exitCode(), 0);
        QVERIFY(cli.readAllStandardOutput().contains("not the production hub"));

        cli.start(DevHubFixture::executablePath(), {"receipts"});
        QVERIFY(cli.waitForFinished(15000));
        // receipts with no further arguments exits with status 2.
        QCOMPARE(cli.exitCode(), 2);
    }
    void triggerRingsDevices_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("devices");
        QTest::addColumn<QByteArray>("expected"); // the event's members the ring must carry
        // With no query, the trigger's stored fields are used, and its name becomes source_name.
        QTest::newRow("trigger's own title, body and chime")
            << QByteArray(R"({"name":"Mum","chime":"doorbell","title":"Kettle","body":"is on"})") << ""
            << 1 << QByteArray(R"({"chime":"doorbell","title":"Kettle","body":"is on","source":"trigger","source_name":"Mum"})");
        // The query replaces stored title and body; + decodes to a space, percent escapes are
        // decoded, and of two titles the last one wins.
        QTest::newRow("query replaces them, form encoded, last one wins")
            << QByteArray(R"({"name":"Mum","title":"Kettle","body":"is on"})")
            << "title=Good+morning&body=caf%C3%A9+%26+cake&title=Last+wins" << 1
            << QByteArray(R"({"chime":"default","title":"Last wins","body":"café & cake"})");
        // A query with no known parameter adds nothing, and the ring reaches both devices.
        QTest::newRow("nothing given: no title or body") << QByteArray("{}") << "other=1" << 2
            << QByteArray(R"({"chime":"default","source":"trigger"})");
        // With no device listening the answer says 0 delivered, but the ring is still made.
        QTest::newRow("no device listening") << QByteArray(R"({"title":"Anyone?"})") << "" << 0
            << QByteArray(R"({"title":"Anyone?"})");
    }

    void triggerRingsDevices()
    {
        QFETCH(QByteArray, fields);
        QFETCH(QString, query);
        QFETCH(int, devices);
        QFETCH(QByteArray, expected);
        // Links left by earlier tests are closed, so delivered counts only the links opened here.
        QVERIFY(noOpenLinks());
        std::vector<std::unique_ptr<LinkClient>> links;
        for (int i = 0; i < devices; ++i) {
            links.push_back(std::make_unique<LinkClient>());
            // Opened at the current cursor, so hello is the only frame before the ring.
            links.back()->open(hub.linkUrl(token(hub.addDevice()), hubCursor()));
            QVERIFY(links.back()->waitConnected());
            QVERIFY(links.back()->waitTexts(1)); // hello
        }
        const Json created = hub.createTrigger(Json::parse(fields.toStdString()));
        QVERIFY2(url(created).startsWith(QStringLiteral("https://127.0.0.1:%1/t/").arg(hub.triggerPort())),
                 qPrintable(url(created)));
        // Hits are cleared so the single hit checked below is this request.
        hub.clearTriggerHits();

        const QString target = query.isEmpty() ? url(created) : url(created) + '?' + query;
        const HttpResult r = trigger(target);
        QCOMPARE(r.status, 200);
        // The body must be exactly {"delivered":N}, N being the devices linked here.
        QCOMPARE(r.body, QByteArray::fromStdString(Json({{"delivered", devices}}).dump()));

        // The last event is the ring this trigger just made.
        const Json event = hub.events()["events"].back();
        const Json members = Json::parse(expected.toStdString());
        // A member the event lacks gives null, so a missing member fails its comparison.
        for (const auto &[key, value] : members.items())
            QCOMPARE(event.value(key, Json()).dump(), value.dump());
        // Rows that expect no title must also carry no body.
        if (!expected.contains("\"title\""))
            QVERIFY(!event.contains("title") && !event.contains("body"));
        for (const auto &link : links) {
            QVERIFY(link->waitTexts(2));
            // Each device receives the event exactly as the hub stored it.
            QCOMPARE(link->frame(1).dump(), event.dump());
        }

        // The hit keeps the request as it came, and its parameters decoded.
        const Json hits = hub.triggerHits();
        QCOMPARE(hits.size(), size_t(1));
        QCOMPARE(hits[0]["method"].get<std::string>(), std::string("GET"));
        QCOMPARE(hits[0]["path"].get<std::string>(), "/t/" + created["token"].get<std::string>());
        // The query is kept raw, still encoded, while query_items holds it decoded.
        QCOMPARE(QString::fromStdString(hits[0]["query"].get<std::string>()), query);
        QCOMPARE(hits[0]["trigger_id"].dump(), created["id"].dump());
        QCOMPARE(hits[0]["status"].get<int>(), 200);
        // Decoded items keep order and duplicates, so both titles appear.
        if (query.startsWith("title="))
            QCOMPARE(hits[0]["query_items"].dump(),
                     Json::parse(R"([["title","Good morning"],["body","café & cake"],["title","Last wins"]])").dump());
        // Headers are kept as name and value pairs; the Host header must be there, in whatever
        // case.
        QVERIFY(std::any_of(hits[0]["headers"].begin(), hits[0]["headers"].end(), [](const Json &h) {
            return QByteArray::fromStdString(h[0].get<std::string>()).toLower() == "host";
        }));
    }

    void triggerAnswers_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QString>("step"); // before the requests: "", "delete", "unknown token"
        QTest::addColumn<QStringList>("answers"); // "status body" of each request in turn
        QTest::addColumn<int>("rings");
        // No device is linked, so rings deliver to 0; the first request rings, and the later ones
        // inside the cooldown are held yet still answered 200.
        QTest::newRow("cooldown holds the second request")
            << QByteArray(R"({"cooldown_ms":60000})") << ""
            << QStringList{R"(200 {"delivered":0})", R"(200 {"suppressed":"cooldown","delivered":0})",
                           R"(200 {"suppressed":"cooldown","delivered":0})"} << 1;
        // Two requests a minute are allowed; the third gets 429 with the trigger's own error text.
        QTest::newRow("rate limit with its own error")
            << QByteArray(R"({"rate_limit":2,"rate_limit_error":"two a minute, please"})") << ""
            << QStringList{R"(200 {"delivered":0})", R"(200 {"delivered":0})",
                           R"(429 {"error":"two a minute, please"})"} << 2;
        // A request held by the cooldown still counts toward the rate limit, so the third is
        // refused with the default text.
        QTest::newRow("rate limit before cooldown, default error")
            << QByteArray(R"({"rate_limit":2,"cooldown_ms":60000})") << ""
            << QStringList{R"(200 {"delivered":0})", R"(200 {"suppressed":"cooldown","delivered":0})",
                           R"(429 {"error":"rate limit exceeded"})"} << 1;
        QTest::newRow("deleted trigger") << QByteArray("{}") << "delete"
            << QStringList{R"(404 {"error":"not found"})"} << 0;
        QTest::newRow("unknown token") << QByteArray("{}") << "unknown token"
            << QStringList{R"(404 {"error":"not found"})"} << 0;
    }

    void triggerAnswers()
    {
        QFETCH(QByteArray, fields);
        QFETCH(QString, step);
        QFETCH(QStringList, answers);
        QFETCH(int, rings);
        // With every link closed, delivered is 0 in each answer.
        QVERIFY(noOpenLinks());
        const Json created = hub.createTrigger(Json::parse(fields.toStdString()));
        QString target = url(created);
        if (step == "delete") {
            QCOMPARE(hub.deleteTrigger(id(created))["removed"].dump(), created["id"].dump());
            // The deleted trigger's token must no longer appear anywhere in the listing.
            QVERIFY(hub.triggers().dump().find(created["token"].get<std::string>()) == std::string::npos);
        }
        if (step == "unknown token")
            target.chop(1);
        const size_t before = eventCount();
        for (const QString &expected : answers) {
            const HttpResult r = trigger(target);
            // Status and body are joined with one space, as in the row's answers.
            QCOMPARE(QString::number(r.status) + ' ' + QString::fromUtf8(r.body), expected);
        }
        // Only requests that really rang add events; held, limited and refused ones add none.
        QCOMPARE(eventCount(), before + rings);
    }

    void triggerCooldownEnds()
    {
        const Json created = hub.createTrigger({{"cooldown_ms", 1000}});
        QCOMPARE(trigger(url(created)).json.dump(), std::string(R"({"delivered":0})"));
        QVERIFY(trigger(url(created)).json.contains("suppressed"));
        // 1100 ms leaves 100 ms of slack past the 1000 ms cooldown.
        QTest::qWait(1100);
        QCOMPARE(trigger(url(created)).json.dump(), std::string(R"({"delivered":0})"));
    }

    void triggerAdmin_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QString>("message");
        QTest::newRow("title not text") << QByteArray(R"({"title":5})") << "\"title\" must be text.";
        QTest::newRow("negative cooldown") << QByteArray(R"({"cooldown_ms":-1})")
                                           << "\"cooldown_ms\" must be a whole number of milliseconds, 0 or more.";
        QTest::newRow("rate limit a fraction") << QByteArray(R"({"rate_limit":1.5})")
                                               << "\"rate_limit\" must be a whole number of requests per minute, 0 or more.";
        // A body that is not an object gives 404 with no message.
        QTest::newRow("body an array") << QByteArray(R"(["x"])") << "";
    }

    void triggerAdmin()
    {
        QFETCH(QByteArray, fields);
        QFETCH(QString, message);
        const size_t before = hub.triggers().size();
        const auto r = hub.admin("POST", "/admin/triggers", Json::parse(fields.toStdString()));
        QCOMPARE(r.status, message.isEmpty() ? 404 : 400);
        if (!message.isEmpty())
            QCOMPARE(QString::fromStdString(r.body["message"].get<std::string>()), message);
        // A refused request must leave the trigger list unchanged.
        QCOMPARE(hub.triggers().size(), before);
        // Deleting an id that does not exist also gives 404.
        QCOMPARE(hub.admin("DELETE", "/admin/triggers?id=trg-none").status, 404);
    }

    void triggerFaults_data()
    {
        // Builds a fault that answers with the given status and body in place of the trigger.
        const auto fault = [](const char *reply, int status, const char *body) {
            return QByteArray::fromStdString(Json({{"reply", reply}, {"status", status}, {"body", body}}).dump());
        };
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<int>("status"); // 0: no answer
        QTest::addColumn<QByteArray>("body");
        // The not-json and empty replies bring their own default status and body.
        QTest::newRow("2xx, not JSON") << QByteArray(R"({"reply":"not-json"})") << 200 << QByteArray("Rang, thanks!");
        QTest::newRow("500, no body") << QByteArray(R"({"reply":"empty"})") << 500 << QByteArray();
        QTest::newRow("202 with a count") << fault("status", 202, R"({"delivered":3})")
                                          << 202 << QByteArray(R"({"delivered":3})");
        QTest::newRow("429, empty error") << fault("status", 429, R"({"error":""})")
                                          << 429 << QByteArray(R"({"error":""})");
        QTest::newRow("418 teapot") << fault("status", 418, R"({"error":"teapot"})")
                                    << 418 << QByteArray(R"({"error":"teapot"})");
        QTest::newRow("never answers") << QByteArray(R"({"reply":"hang"})") << 0 << QByteArray();
    }

    void triggerFaults()
    {
        QFETCH(QByteArray, fault);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const Json created = hub.createTrigger();
        Json request = Json::parse(fault.toStdString());
        // Every row becomes a trigger fault for one request.
        request["kind"] = "trigger";
        request["count"] = 1;
        // The fault reply lists the one pending trigger fault.
        QVERIFY(hub.fault(request)["trigger"].size() == 1);
        hub.clearTriggerHits();
        const size_t before = eventCount();

        // A hang row uses an 800 ms transfer timeout, so the reply is cancelled then; 750 allows
        // timer slack.
        const HttpResult faulty = trigger(url(created), true, status == 0 ? 800 : 10000);
        QCOMPARE(faulty.status, status);
        QCOMPARE(faulty.body, body);
        if (status == 0) {
            QCOMPARE(faulty.error, QNetworkReply::OperationCanceledError);
            QVERIFY(faulty.elapsedMs >= 750);
        }
        QCOMPARE(eventCount(), before); // the fault answers in the trigger's place
        const Json hits = hub.triggerHits();
        QCOMPARE(hits.size(), size_t(1));
        // The hit is recorded even with no answer, its status then null.
        QCOMPARE(hits[0]["status"].dump(), status == 0 ? std::string("null") : std::to_string(status));

        // For one request only.
        QCOMPARE(trigger(url(created)).body, QByteArray(R"({"delivered":0})"));
        QCOMPARE(eventCount(), before + 1);
    }

    void triggerFaultForOneTriggerWithDelay()
    {
        const Json slow = hub.createTrigger();
        const Json other = hub.createTrigger();
        // trigger_id limits the delay to the slow trigger.
        hub.fault({{"kind", "trigger"}, {"reply", "delay"}, {"delay_ms", 1000}, {"trigger_id", slow["id"]}});
        const HttpResult quick = trigger(url(other));
        QCOMPARE(quick.status, 200);
        // The other trigger answers well under the delay.
        QVERIFY2(quick.elapsedMs < 1000, qPrintable(QString::number(quick.elapsedMs)));
        const HttpResult late = trigger(url(slow));
        QCOMPARE(late.body, QByteArray(R"({"delivered":0})"));
        // 980 allows slack against the 1000 ms delay.
        QVERIFY(late.elapsedMs >= 980);
        // An unknown reply kind is refused with a message naming the accepted kinds.
        QCOMPARE(hub.fault({{"kind", "trigger"}, {"reply", "sometimes"}}).value("message", std::string()),
                 std::string("Unknown trigger fault reply; use not-json, empty, status, hang, delay or endless."));
    }

    void triggerNeedsTheHubsCa()
    {
        QVERIFY(noOpenLinks());
        const Json device = hub.addDevice();
        LinkClient link;
        link.open(hub.linkUrl(token(device), hubCursor()));
        QVERIFY(link.waitConnected());
        QVERIFY(link.waitTexts(1));
        const Json created = hub.createTrigger({{"title", "Secret"}});
        hub.clearTriggerHits();
        const size_t before = eventCount();
        // The hub's count of failed TLS handshakes, read before the untrusted request.
        const int failedBefore = hub.admin("GET", "/admin/state").body["failed_handshakes"].get<int>();

        // Without the hub's CA the default configuration cannot verify the certificate, so the
        // handshake fails.
        const HttpResult untrusted = trigger(url(created), false);
        QCOMPARE(untrusted.error, QNetworkReply::SslHandshakeFailedError);
        QVERIFY(untrusted.sslErrors);
        QCOMPARE(untrusted.status, 0);
        // The connection reached the hub and ended in its handshake, before any HTTP.
        QVERIFY(QTest::qWaitFor([&] {
            return hub.admin("GET", "/admin/state").body["failed_handshakes"].get<int>() == failedBefore + 1;
        }, 3000));
        // Nothing got as far as HTTP: no hit, no event and no ring for the linked device.
        QVERIFY(hub.triggerHits().empty());
        QCOMPARE(eventCount(), before);
        QCOMPARE(link.texts.size(), 1);

        // The certificate names localhost as well as 127.0.0.1.
        QString viaName = url(created);
        viaName.replace("127.0.0.1", "localhost");
        // Delivered is 1 because noOpenLinks left only this test's link.
        QCOMPARE(trigger(viaName).body, QByteArray(R"({"delivered":1})"));
        QVERIFY(link.waitTexts(2));
    }

    // The device API on the TLS port, for clients that must show they check the certificate:
    // pair and sync there as on the plain port; other paths stay the trigger port's.
    void deviceApiOverTls()
    {
        QNetworkAccessManager own;
        // One configuration trusting the hub's CA, shared by every request below.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(QSslCertificate::fromPath(hub.caCertificatePath()));
        const auto send = [&](const QByteArray &method, const QString &path, const QByteArray &body,
                              const QByteArray &authorization) {
            QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(hub.triggerPort()).arg(path)));
            request.setSslConfiguration(config);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            if (!authorization.isEmpty())
                request.setRawHeader("authorization", authorization);
            // The reply is owned here and deleted when the lambda returns.
            std::unique_ptr<QNetworkReply> reply(own.sendCustomRequest(request, method, body));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            // A timeout gives status 0 and a null body.
            if (!finished.wait(10000))
                return std::pair<int, Json>{0, Json()};
            return std::pair<int, Json>{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                        Json::parse(reply->readAll().toStdString(), nullptr, false)};
        };
        const QByteArray pairBody =
            QStringLiteral(R"({"code":"%1","name":"Over TLS","platform":"windows"})").arg(hub.issueCode()).toUtf8();
        const auto [paired, pairReply] = send("POST", QStringLiteral("/v1/device/pair"), pairBody, {});
        QCOMPARE(paired, 200);
        QVERIFY(pairReply["device_token"].is_string());
        const QByteArray bearer = "Bearer " + QByteArray::fromStdString(pairReply["device_token"].get<std::string>());
        const auto [synced, syncReply] = send("GET", QStringLiteral("/v1/device/sync"), {}, bearer);
        QCOMPARE(synced, 200);
        QCOMPARE(QString::fromStdString(syncReply["device"]["name"].dump()), QStringLiteral(R"("Over TLS")"));
        // An unknown token is refused on the TLS port as on the plain one.
        QCOMPARE(send("GET", QStringLiteral("/v1/device/sync"), {}, "Bearer nope").first, 401);
        const auto [other, otherReply] = send("GET", QStringLiteral("/v1/device/other"), {}, {});
        // Paths outside the device API get the trigger port's 404 answer.
        QCOMPARE(other, 404);
        QCOMPARE(QString::fromStdString(otherReply.dump()), QStringLiteral(R"({"error":"not found"})"));
    }

    void triggerPortElsewhereKeepsItsCa()
    {
        QTemporaryDir dir;
        const QString tls = dir.filePath("tls");
        DevHubFixture own;
        QVERIFY2(own.start({"--host", "127.0.0.2", "--tls-dir", tls}), qPrintable(own.output()));
        QCOMPARE(own.caCertificatePath(), QDir(tls).absoluteFilePath("ca.pem"));
        const QList<QSslCertificate> ca = QSslCertificate::fromPath(own.caCertificatePath());
        const Json created = own.createTrigger();
        QVERIFY2(url(created).startsWith(QStringLiteral("https://127.0.0.2:%1/t/").arg(own.triggerPort())),
                 qPrintable(url(created)));
        // Trusts this fixture's CA, not the main hub's.
        QCOMPARE(trigger(url(created), true, 10000, &own).body, QByteArray(R"({"delivered":0})"));
        own.stop();

        // The kept CA is reused, so a client that trusts it still does after a restart.
        QVERIFY2(own.start({"--host", "127.0.0.2", "--tls-dir", tls}), qPrintable(own.output()));
        // The same certificate is loaded after the restart, so a client trusting the first still
        // trusts the second.
        QCOMPARE(QSslCertificate::fromPath(own.caCertificatePath()), ca);
        const Json again = own.createTrigger();
        QCOMPARE(trigger(url(again), true, 10000, &own).status, 200);
    }

    void triggerCommandLine()
    {
        QProcess cli;
        // The trigger command creates a trigger on the running hub and prints its URL.
        cli.start(DevHubFixture::executablePath(), {"trigger", "--port", QString::number(hub.port()),
                                                    "--name", "Workshop", "--title", "Come over",
                                                    "--cooldown-ms", "5000"});
        QVERIFY(cli.waitForFinished(15000));
        QCOMPARE(cli.exitCode(), 0);
        const QString printed = QString::fromUtf8(cli.readAllStandardOutput()).trimmed();
        // The newest trigger is last in the listing.
        const Json listed = hub.triggers().back();
        QCOMPARE(printed, url(listed));
        QCOMPARE(listed["name"].get<std::string>(), std::string("Workshop"));
        QCOMPARE(listed["title"].get<std::string>(), std::string("Come over"));
        QCOMPARE(listed["cooldown_ms"].get<int>(), 5000);

        cli.start(DevHubFixture::executablePath(), {"triggers", "--port", QString::number(hub.port())});
        QVERIFY(cli.waitForFinished(15000));
        QCOMPARE(cli.exitCode(), 0);
        // The triggers command lists the same URL.
        QVERIFY(cli.readAllStandardOutput().contains(printed.toUtf8()));
    }

    // Trigger and device tokens work like passwords; the hub's output ends up in CI logs.
    void outputHoldsNoToken()
    {
        // Only output printed from here on is searched, so earlier tests' lines cannot match.
        const qsizetype from = hub.output().size();
        const Json created = hub.createTrigger({{"name", "Logged"}});
        const QString triggerToken = QString::fromStdString(created["token"].get<std::string>());
        // One request answered by a 202 fault, then a real ring, then an unknown path.
        hub.fault({{"kind", "trigger"}, {"reply", "status"}, {"status", 202}, {"trigger_id", created["id"]}, {"count", 1}});
        QCOMPARE(trigger(url(created)).status, 202);
        QCOMPARE(trigger(url(created)).status, 200);
        QCOMPARE(trigger(url(created) + "/extra").status, 404);

        const QByteArray pairBody = QStringLiteral(R"({"code":"%1","name":"Logged","platform":"linux"})")
                                        .arg(hub.issueCode()).toUtf8();
        const HttpResult paired = http("POST", "/v1/device/pair", pairBody, {{"content-type", "application/json"}});
        QCOMPARE(paired.status, 200);
        const QString deviceToken = token(paired.json);
        QCOMPARE(syncWith("Bearer " + deviceToken.toUtf8()).status, 200);
        LinkClient link;
        link.open(hub.linkUrl(deviceToken, hubCursor()));
        QVERIFY(link.waitConnected());
        // The device is revoked by its token rather than its id.
        QCOMPARE(hub.admin("POST", "/admin/revoke", {{"token", deviceToken.toStdString()}}).status, 200);
        QVERIFY(QTest::qWaitFor([&] { return link.disconnected; }, 3000));
        LinkClient refused;
        refused.open(hub.linkUrl(deviceToken));
        // A revoked token's handshake is refused.
        QVERIFY(!refused.waitConnected());

        // Once the refusal is in, every line printed before it is too.
        QVERIFY(QTest::qWaitFor([&] { return hub.output().mid(from).contains("link refused: unknown or revoked token"); }, 3000));
        const QString out = hub.output().mid(from);
        QVERIFY2(!out.contains(triggerToken), qPrintable(out));
        QVERIFY2(!out.contains(deviceToken), qPrintable(out));
        // The log names triggers by id, never by token.
        for (const QString &line : {QStringLiteral("trigger %1 created"), QStringLiteral("trigger request GET %1: fault status"),
                                    QStringLiteral("trigger request GET %1: 200 rang")})
            QVERIFY2(out.contains(line.arg(id(created))), qPrintable(line));
        // A path that matches no trigger is logged as an unknown trigger.
        QVERIFY(out.contains("trigger request GET unknown trigger: 404 not found"));
    }

    void stateFileOwnerOnly_data()
    {
        QTest::addColumn<bool>("loose"); // a state file others may read is there before the start
        QTest::newRow("first start") << false;
        QTest::newRow("file readable by others") << true;
    }

    // The state file holds every device and trigger token.
    void stateFileOwnerOnly()
    {
        QFETCH(bool, loose);
        QTemporaryDir dir;
        const QString path = dir.filePath("hub.json");
        if (loose) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{}");
            f.close();
            // Owner read and write, and read for group and others.
            QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                     | QFileDevice::ReadOther));
        }
        // Just the permission bits that group and others hold.
        const auto others = [&] {
            return QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                               | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
        };
        DevHubFixture own;
        QVERIFY2(own.start({"--state", path}), qPrintable(own.output()));
        QVERIFY(QFile::exists(path)); // the start's pairing code is a change
        // No bit for group or others, even when the file existed with them.
        QCOMPARE(others(), QFileDevice::Permissions());

        const Json created = own.createTrigger();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The new trigger's token is in the file, so the save really happened.
        QVERIFY(saved.readAll().contains(QByteArray::fromStdString(created["token"].get<std::string>())));
        QCOMPARE(others(), QFileDevice::Permissions());
        // The owner can still read and write the file.
        QVERIFY(QFile::permissions(path).testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    void endsCleanlyWithAnAnswerHeld_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::newRow("hung answer") << QByteArray(R"({"kind":"http","path":"/v1/device/sync","hang":true})");
        QTest::newRow("endless answer") << QByteArray(R"({"kind":"http","path":"/v1/device/sync","endless":true})");
    }

    // A client still waiting when the hub ends: its socket closes after the hub's members are gone.
    void endsCleanlyWithAnAnswerHeld()
    {
        QFETCH(QByteArray, fault);
        DevHubFixture own;
        QVERIFY2(own.start(), qPrintable(own.output()));
        QCOMPARE(own.admin("POST", "/admin/fault", Json::parse(fault.toStdString())).status, 200);
        QNetworkAccessManager client;
        // The reply is held open while the hub stops.
        std::unique_ptr<QNetworkReply> reply(client.get(QNetworkRequest(QUrl(own.baseUrl() + "/v1/device/sync"))));
        // A 64 KiB read buffer means an endless body stops being read once it fills.
        reply->setReadBufferSize(64 * 1024);
        // Waits until the hub has the request, so the answer is held when stop() runs.
        QVERIFY(QTest::qWaitFor([&] { return own.requests().size() == 1; }, 5000));
        // stop() reports whether the hub ended cleanly.
        QVERIFY2(own.stop(), qPrintable(own.output()));
    }

    void endlessBodies_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("target"); // "trigger": a trigger's URL, else a device API path
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("start"); // "%SYNC%": the usual sync answer
        QTest::addColumn<int>("usual"); // the status of the same request without the fault
        // Dumps the JSON to bytes for a data row.
        const auto json = [](const Json &j) { return QByteArray::fromStdString(j.dump()); };
        // With no status, body or content type the fault sends 200 JSON and no start.
        QTest::newRow("trigger, defaults") << QByteArray(R"({"kind":"trigger","reply":"endless"})") << "trigger"
                                           << 200 << QByteArray("application/json") << QByteArray() << 200;
        QTest::newRow("trigger, its own status and start")
            << json({{"kind", "trigger"}, {"reply", "endless"}, {"status", 202}, {"body", R"({"delivered":)"},
                     {"content_type", "text/plain"}})
            << "trigger" << 202 << QByteArray("text/plain") << QByteArray(R"({"delivered":)") << 200;
        // The request is a GET, so without the fault the pair path answers 405.
        QTest::newRow("pair, the fault's start")
            << json({{"kind", "http"}, {"path", "/v1/device/pair"}, {"status", 200}, {"body", "{\"device_token\":\""},
                     {"endless", true}})
            << "/v1/device/pair" << 200 << QByteArray("application/json") << QByteArray("{\"device_token\":\"") << 405;
        QTest::newRow("sync, its usual answer first")
            << QByteArray(R"({"kind":"http","path":"/v1/device/sync","endless":true})")
            << "/v1/device/sync" << 200 << QByteArray("application/json") << QByteArray("%SYNC%") << 200;
    }

    // Clients cap what they read; the hub must keep sending until they hang up, holding little.
    void endlessBodies()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, start);
        QFETCH(int, usual);
        const Json device = hub.addDevice();
        const QByteArray auth = "Bearer " + token(device).toUtf8();
        const Json created = hub.createTrigger();
        // The usual sync answer is read before the fault is set, so it can be compared with the
        // endless body's start.
        if (start == "%SYNC%")
            start = syncWith(auth).body;
        Json request = Json::parse(fault.toStdString());
        // count 1, so the follow-up request gets the usual answer.
        request["count"] = 1;
        QCOMPARE(hub.admin("POST", "/admin/fault", request).status, 200);

        const bool viaTrigger = target == "trigger";
        QNetworkAccessManager own;
        QNetworkRequest get(viaTrigger ? QUrl(url(created)) : QUrl(hub.baseUrl() + target));
        // The trigger URL is on the TLS port, so the hub's CA must be trusted.
        if (viaTrigger)
            get.setSslConfiguration(hub.trustingSslConfiguration());
        get.setRawHeader("authorization", auth);
        std::unique_ptr<QNetworkReply> reply(own.get(get));
        reply->setReadBufferSize(256 * 1024); // past the cap below the client takes nothing more
        // 4 MiB read before the client stops taking more.
        constexpr qint64 cap = 4 * 1024 * 1024;
        QByteArray head;
        qint64 total = 0;
        bool spaces = true; // everything after the start
        // Each chunk is split into the part still inside the expected start, added to head, and
        // the rest, which must be spaces. Example: a 14-byte start, a 10-byte first chunk all
        // going to head, then a 100-byte chunk with 4 bytes to head and 96 checked.
        connect(reply.get(), &QNetworkReply::readyRead, this, [&] {
            // Past the cap no more is read, so the buffers fill and the hub must hold.
            if (total >= cap)
                return;
            const QByteArray data = reply->readAll();
            const qsizetype inStart = qsizetype(std::clamp<qint64>(start.size() - total, 0, data.size()));
            head += data.left(inStart);
            spaces = spaces && std::all_of(data.cbegin() + inStart, data.cend(), [](char c) { return c == ' '; });
            total += data.size();
        });
        QVERIFY(QTest::qWaitFor([&] { return total >= cap || reply->isFinished(); }, 30000));
        // Unfinished after the cap means the body is still flowing, not ended early.
        QVERIFY2(!reply->isFinished(), qPrintable(reply->errorString()));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->rawHeader("Content-Type"), contentType);
        QCOMPARE(head, start);
        QVERIFY(spaces);

        // The client has stopped reading; the hub waits for it with about 1 MiB at most.
        QTest::qWait(300);
        const Json waiting = hub.admin("GET", "/admin/state").body["endless"];
        // One endless answer still open, holding no more than 1 MiB unsent.
        QCOMPARE(waiting["open"].get<int>(), 1);
        QVERIFY2(waiting["unsent"].get<qint64>() <= 1024 * 1024, waiting.dump().c_str());

        // Aborting closes the connection, after which the hub must count none open.
        reply->abort();
        reply.reset();
        QVERIFY(QTest::qWaitFor([&] { return hub.admin("GET", "/admin/state").body["endless"]["open"] == 0; }, 5000));
        // The fault was for one request, and the hub answers the next as usual.
        reply.reset(own.get(get));
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        // The follow-up request gets the status the row expects without the fault.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), usual);
    }
};

QTEST_GUILESS_MAIN(TestDevHub)
#include "tst_devhub.moc"
