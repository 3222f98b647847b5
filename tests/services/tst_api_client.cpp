/*
 * Tests ApiClient's pairing and sync calls against local hub fixture processes, plus its static
 * body decoding. thrownText turns each expected exception into a kind and a message, and hasHeader
 * reads the request log that the hub keeps. The second and third hubs differ from the main one in
 * port and in host, which is how the redirect tests show that the token does not leave the hub's
 * origin. Faults are set up on the hub before each call and cleared afterwards. VirtualClock
 * replaces the real clock where a timeout must or must not fire.
 */
#include <QtTest>
#include <QTcpServer>

#include "coro_test.h"
#include "process_memory.h"
#include "devhub_fixture.h"
#include "services/api_client.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;

namespace {

// kind is left untouched when fn returns normally, so callers that start with an empty string read
// "" as no exception.
QString thrownText(const std::function<void()> &fn, QString *kind = nullptr)
{
    try {
        fn();
    } catch (const ApiException &e) {
        if (kind)
            *kind = QStringLiteral("api");
        return e.message();
    } catch (const TimeoutError &e) {
        if (kind)
            *kind = QStringLiteral("timeout");
        return QString::fromUtf8(e.what());
    } catch (const NetworkError &e) {
        if (kind)
            *kind = QStringLiteral("network");
        return QString::fromUtf8(e.what());
    } catch (const TypeError &e) {
        if (kind)
            *kind = QStringLiteral("type");
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

bool hasHeader(const Json &request, const std::string &name)
{
    // Each logged header is a [name, value] pair; names are compared case-insensitively, as in
    // HTTP.
    for (const auto &h : request["headers"])
        if (QString::fromStdString(h[0].get<std::string>()).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

class TestApiClient : public QObject {
    Q_OBJECT
    DevHubFixture hub;
    // Other origins a redirect may point to: another port, another host.
    DevHubFixture nextDoor;
    DevHubFixture elsewhere;
    RealClock clock;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(hub.start(), qPrintable(hub.output()));
        QVERIFY2(nextDoor.start(), qPrintable(nextDoor.output()));
        QVERIFY2(elsewhere.start({"--host", "127.0.0.2"}), qPrintable(elsewhere.output()));
    }

    void decode_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        // A 200 answer whose body is not a JSON object is still an ApiException, and its message
        // includes the status.
        QTest::newRow("200 empty") << 200 << QByteArray() << "api" << "Server returned 200 with an unreadable body.";
        QTest::newRow("200 array") << 200 << QByteArray("[1]") << "api" << "Server returned 200 with an unreadable body.";
        QTest::newRow("500 html") << 500 << QByteArray("<html>oops</html>") << "api" << "Server returned 500 with an unreadable body.";
        QTest::newRow("401 message") << 401 << QByteArray(R"({"message":"Go away."})") << "api" << "Go away.";
        // Without a string message the status is used instead: 404 gives "Request failed (404)."
        QTest::newRow("404 empty object") << 404 << QByteArray("{}") << "api" << "Request failed (404).";
        QTest::newRow("404 null message") << 404 << QByteArray(R"({"message":null})") << "api" << "Request failed (404).";
        // A message of the wrong JSON type raises TypeError rather than an ApiException, so only
        // the kind is checked.
        QTest::newRow("400 number message") << 400 << QByteArray(R"({"message":5})") << "type" << "";
        // A 200 answer with an object body throws nothing, so the kind stays empty.
        QTest::newRow("200 object") << 200 << QByteArray(R"({"a":1})") << "" << "";
    }
    void decode()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QString got;
        const QString message = thrownText([&] { ApiClient::_decode(status, body); }, &got);
        QCOMPARE(got, kind);
        if (kind == QLatin1String("api"))
            QCOMPARE(message, text);
    }

    void pairWithRightAndWrongCode()
    {
        // The client is given a stored token, yet the pair request must carry no authorization
        // header.
        ApiClient client(hub.baseUrl(), QStringLiteral("stored-token"), clock);
        const Json reply = runTask(client.pair(hub.pairingCode(), QStringLiteral("Desk")));
        QVERIFY(reply["device_token"].is_string());
        QVERIFY(reply["device_id"].is_string());

        const Json request = hub.requests().back();
        QCOMPARE(request["path"], Json("/v1/device/pair"));
        // The body is compared as an exact string, so key order (code, name, platform) matters.
        QCOMPARE(request["body"].get<std::string>(),
                 Json({{"code", hub.pairingCode().toStdString()}, {"name", "Desk"}, {"platform", ApiClient::platformName().toStdString()}}).dump());
        QVERIFY(!hasHeader(request, "authorization"));
        QVERIFY(hasHeader(request, "content-type"));

        QString kind;
        const QString message = thrownText([&] { runTask(client.pair(QStringLiteral("NOPE-0000"), QStringLiteral("Desk"))); }, &kind);
        QCOMPARE(kind, QStringLiteral("api"));
        QCOMPARE(message, QStringLiteral("Invalid or expired pairing code."));
        client.close();
    }

    void syncWithAndWithoutValidToken()
    {
        const Json device = hub.addDevice(QStringLiteral("Kitchen"));
        hub.setChimes(Json::parse(R"([{"slug":"a","version":2,"spec":{}}])"));
        ApiClient good(hub.baseUrl(), QString::fromStdString(device["device_token"].get<std::string>()), clock);
        const Json reply = runTask(good.sync());
        QCOMPARE(reply["device"]["name"], Json("Kitchen"));
        QCOMPARE(reply["chimes"][0]["slug"], Json("a"));
        QVERIFY(hasHeader(hub.requests().back(), "authorization"));

        ApiClient bad(hub.baseUrl(), QStringLiteral("wrong"), clock);
        QString kind;
        QCOMPARE(thrownText([&] { runTask(bad.sync()); }, &kind), QStringLiteral("Unknown or revoked device token."));
        QCOMPARE(kind, QStringLiteral("api"));
    }

    // The device token may follow a redirect only within the hub's own origin.
    void redirectsStayOnTheHubsOrigin_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("followed");
        QTest::newRow("same origin") << "hub" << 307 << true;
        QTest::newRow("another port") << "nextDoor" << 307 << false;
        QTest::newRow("another host") << "elsewhere" << 302 << false;
    }
    void redirectsStayOnTheHubsOrigin()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(bool, followed);
        // The redirect target is one of three fixtures: the hub itself, another port, or another
        // host.
        DevHubFixture &to = target == QLatin1String("hub") ? hub : target == QLatin1String("nextDoor") ? nextDoor : elsewhere;
        const Json device = hub.addDevice(QStringLiteral("Redirected"));
        const QString token = QString::fromStdString(device["device_token"].get<std::string>());
        // The target knows the same token, so if the redirect were followed the sync would succeed
        // there; only the client's refusal can keep it from arriving.
        to.addDevice(QStringLiteral("Same token there"), token);
        hub.fault({{"kind", "http"}, {"path", "/v1/device/sync"}, {"status", status},
                   {"location", (to.baseUrl() + QStringLiteral("/v1/device/sync?moved=1")).toStdString()},
                   {"count", 1}});
        // The target's request log is cleared, so any request that shows up there must come from
        // this sync.
        to.admin("DELETE", QStringLiteral("/admin/requests"));

        ApiClient client(hub.baseUrl(), token, clock);
        QString kind;
        const QString text = thrownText([&] { runTask(client.sync()); }, &kind);
        client.close();
        const Json arrived = to.requests();
        if (followed) {
            QCOMPARE(kind, QString());
            // The query marks the request as the redirected one, and it still carries the token.
            QCOMPARE(arrived.back()["query"], Json("moved=1"));
            QVERIFY(hasHeader(arrived.back(), "authorization"));
        } else {
            QCOMPARE(kind, QStringLiteral("api"));
            QCOMPARE(text, QStringLiteral("Server redirected to another address; the request was not sent there."));
            QVERIFY2(arrived.empty(), arrived.dump().c_str());
        }
    }

    // A pair or sync answer that never ends is read to the cap and no further: the client says so
    // and this process's memory stays near where it was.
    void endlessAnswerStopsAtTheCap_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("pair") << "/v1/device/pair";
        QTest::newRow("sync") << "/v1/device/sync";
    }
    void endlessAnswerStopsAtTheCap()
    {
        QFETCH(QString, path);
        hub.fault({{"kind", "http"}, {"path", path.toStdString()}, {"status", 200}, {"body", "{\"chimes\":["},
                   {"endless", true}, {"count", 1}});
        // Its own clock, still: a loaded machine may take longer than the timeout to read 4 MiB.
        VirtualClock still;
        // With a still virtual clock, no timeout can fire while the endless body is read up to the
        // cap.
        ApiClient client(hub.baseUrl(), QStringLiteral("t"), still);
        const qint64 before = process_memory::residentBytes();
        // The peak is reset after taking the baseline, so grown measures only what this call
        // added.
        process_memory::resetPeak();
        QString kind;
        const QString text = thrownText([&] {
            if (path.endsWith(QLatin1String("pair")))
                runTask(client.pair(QStringLiteral("ABCD-1234"), QStringLiteral("Desk")));
            else
                runTask(client.sync());
        }, &kind);
        const qint64 grown = process_memory::peakBytes() - before;
        client.close();
        QCOMPARE(kind, QStringLiteral("api"));
        QCOMPARE(text, QStringLiteral("The server's answer was larger than 4 MiB and was not read."));
        // The 64 MiB bound is far above the 4 MiB cap, which leaves room for allocator and
        // buffering overhead.
        QVERIFY2(grown < 64 * 1024 * 1024, qPrintable(QString::number(grown)));
        // The hub lets go of it once the client has hung up.
        QTRY_COMPARE(hub.admin("GET", QStringLiteral("/admin/state")).body["endless"]["open"].get<int>(), 0);
        // Faults are cleared even though count was 1, so the next test starts with a clean hub.
        hub.clearFaults();
    }

    void noResponseTimesOutAfterFifteenSeconds()
    {
        VirtualClock virtualClock;
        hub.fault({{"kind", "http"}, {"path", "/v1/device/sync"}, {"hang", true}, {"count", 1}});
        ApiClient client(hub.baseUrl(), QStringLiteral("t"), virtualClock);
        bool done = false;
        QString kind;
        // The coroutine takes references, and task keeps it alive while the virtual clock is
        // moved.
        auto call = [](ApiClient &c, bool &d, QString &k) -> QCoro::Task<> {
            try {
                co_await c.sync();
            } catch (const TimeoutError &) {
                k = QStringLiteral("timeout");
            } catch (...) {
                k = QStringLiteral("other");
            }
            d = true;
        };
        auto task = call(client, done, kind);
        // The real-time wait lets the request reach the hanging hub before virtual time moves.
        QTest::qWait(200);
        // 14999 ms is 1 ms short of the 15-second limit, so the call must still be pending.
        virtualClock.advance(14'999);
        QVERIFY(!done);
        virtualClock.advance(1);
        QVERIFY(QTest::qWaitFor([&] { return done; }, 2000));
        QCOMPARE(kind, QStringLiteral("timeout"));
        hub.clearFaults();
    }

    void refusedConnectionIsANetworkError()
    {
        // The listener takes a free port and is then closed, so the connection attempt is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        // No token is passed, since a refused connection fails before any authorization matters.
        ApiClient client(QStringLiteral("http://127.0.0.1:%1").arg(port), std::nullopt, clock);
        QString kind;
        const QString text = thrownText([&] { runTask(client.sync()); }, &kind);
        QCOMPARE(kind, QStringLiteral("network"));
        QVERIFY2(text.contains(QLatin1String("refused"), Qt::CaseInsensitive), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"
