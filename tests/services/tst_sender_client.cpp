/*
 * Tests SenderClient::ring against a live DevHubFixture hub: how trigger answers become an
 * outcome, message and delivered count, how the request's query is built, and how the client
 * handles endless answers, plain http, untrusted or absent servers, timeouts, owners going away
 * mid-request, and loading the development CA. One hub serves the whole class; initTestCase starts
 * it and reads its CA once into hubCa, which each test passes to a SenderClient it builds over its
 * own QNetworkAccessManager. Every diagnostic line goes into lines, and every trigger token made
 * through newTrigger goes into tokens, so cleanupTestCase can check that no token ever reached a
 * log line. cleanup clears the hub's faults after each test so a fault cannot carry over.
 */
#include <memory>

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

#include "coro_test.h"
#include "process_memory.h"
#include "devhub_fixture.h"
#include "platform/diagnostics.h"
#include "services/sender_client.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;

// Lets SendOutcome be a QTest data column read back with QFETCH.
Q_DECLARE_METATYPE(SendOutcome)

namespace {

// devTriggerCaCertificates reads this variable; initTestCase and developmentTrust set it only
// around that call and unset it at once, so other tests never see it set.
const char *kCaVariable = "VORNELL_DEV_TRIGGER_CA";

// Id and name are fixed; title and body default to none, which the query rows use to mean there is
// nothing of the sender's to put in.
Sender senderFor(const QString &url, std::optional<QString> title = std::nullopt,
                 std::optional<QString> body = std::nullopt)
{
    Sender s;
    s.id = QStringLiteral("s1");
    s.name = QStringLiteral("Mum");
    s.url = url;
    s.title = std::move(title);
    s.body = std::move(body);
    return s;
}

// Keeps a ring's result where the test can look at it while the ring is still waiting.
QCoro::Task<> collect(QCoro::Task<SendResult> ring, std::shared_ptr<std::optional<SendResult>> out)
{
    *out = co_await std::move(ring);
}

// Each entry of hit["headers"] is read as a pair whose first element is the name; names are
// lowercased so the check against qtOwn ignores case.
QStringList headerNames(const Json &hit)
{
    QStringList names;
    for (const Json &h : hit["headers"])
        names << QString::fromStdString(h[0].get<std::string>()).toLower();
    return names;
}

} // namespace

class TestSenderClient : public QObject {
    Q_OBJECT
    DevHubFixture hub;
    // The wall clock used by most tests; givesUpAfterTwelveSeconds builds a VirtualClock instead
    // so it can step past the timeout.
    RealClock clock;
    // The hub's CA, which lets a SenderClient trust the hub's certificate;
    // untrustedCertificateIsUnreachable leaves it out on purpose.
    QList<QSslCertificate> hubCa;
    // Every diagnostic line since initTestCase; echoesRedacted reads its last entry and
    // developmentTrust the slice written during one call.
    QStringList lines;
    // Every trigger token handed out: none may ever show in a log line.
    QStringList tokens;

    // Every trigger must come through here so its token lands in tokens for the final log check.
    Json newTrigger(const Json &fields = Json::object())
    {
        const Json created = hub.createTrigger(fields);
        tokens << QString::fromStdString(created.value("token", std::string()));
        return created;
    }
    // A trigger without a url field gives an empty string, which ring then refuses as blank.
    static QString url(const Json &trigger) { return QString::fromStdString(trigger.value("url", std::string())); }

    // Whatever prints the URL (Qt's own warnings included) prints it redacted.
    bool echoesRedacted(const QString &url)
    {
        // Goes through qWarning, so the line passes the handler diag::install put in place before
        // reaching the sink.
        qWarning().noquote() << "echo" << url;
        // value() gives an empty QString when lines is empty, so the check fails instead of
        // reading out of range; it relies on the sink having received the line by the time
        // qWarning returns.
        return lines.value(lines.size() - 1) == QStringLiteral("echo [redacted]");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Installed before the hub starts so no line written from then on is missed.
        diag::install();
        diag::setSink([this](const QString &line) { lines << line; });
        QVERIFY2(hub.start(), qPrintable(hub.output()));
        // The variable is set only for the one call below and cleared right after, leaving the
        // environment as it was.
        qputenv(kCaVariable, hub.caCertificatePath().toLocal8Bit());
        hubCa = devTriggerCaCertificates();
        qunsetenv(kCaVariable);
        // The hub's CA file is expected to hold exactly one certificate.
        QCOMPARE(hubCa.size(), 1);
    }

    void cleanup()
    {
        // QtTest calls this after every test function and every data row, so a fault a row left
        // unused cannot answer the next row's request.
        hub.clearFaults();
    }

    void cleanupTestCase()
    {
        // The sink is cleared first so lines stops growing while it is checked.
        diag::setSink({});
        // Every log line against every token: a token found anywhere fails the run, with the
        // offending line as the message.
        for (const QString &line : std::as_const(lines))
            for (const QString &token : std::as_const(tokens))
                QVERIFY2(!line.contains(token), qPrintable(line));
    }

    // Each row makes a trigger from triggerFields, rings ringsBefore times (each must ring),
    // optionally deletes the trigger, optionally installs a fault, then rings once more and checks
    // that last ring's outcome, message and delivered count.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("triggerFields");
        QTest::addColumn<int>("ringsBefore");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QByteArray>("fault"); // replaces the trigger's answer, once
        QTest::addColumn<SendOutcome>("outcome");
        QTest::addColumn<QString>("message"); // "%HOST%" stands for the trigger's host
        QTest::addColumn<qint64>("delivered"); // -1: none

        // Builds a fault that answers with the given status and body; answers() adds kind, count
        // and trigger_id. For example status(202, {"delivered":3}) gives
        // {"reply":"status","status":202,"body":"{\"delivered\":3}"}.
        const auto status = [](int code, const char *body) {
            return QByteArray::fromStdString(Json({{"reply", "status"}, {"status", code}, {"body", body}}).dump());
        };
        const QByteArray plain = "{}";
        const QString sent = QStringLiteral("Sent.");
        const QString cooldown = QStringLiteral("Their chime is in its cooldown, so this did not ring. Try again shortly.");
        const QString tooOften = QStringLiteral("Too often. Their trigger sets the limit, not this app.");

        // Rows marked "real:" set no fault, so the hub's own trigger handling answers; with no
        // device connected it delivers to none, and the message says so.
        QTest::newRow("real: nobody listening") << plain << 0 << false << QByteArray() << SendOutcome::rang
            << "Sent, but none of their devices were listening. They will get it when one reconnects." << qint64(0);
        // A 60 s cooldown plus one earlier ring puts the measured ring inside the cooldown.
        QTest::newRow("real: in cooldown") << QByteArray(R"({"cooldown_ms":60000})") << 1 << false << QByteArray()
            << SendOutcome::heldByCooldown << cooldown << qint64(-1);
        QTest::newRow("real: deleted") << plain << 0 << true << QByteArray() << SendOutcome::revoked
            << "This trigger no longer exists. Whoever gave it to you has deleted it." << qint64(-1);
        // A limit of one plus one earlier ring makes the measured ring go over it; the hub's own
        // error text follows "Too often: ".
        QTest::newRow("real: rate limited") << QByteArray(R"({"rate_limit":1,"rate_limit_error":"slow down, friend"})") << 1
            << false << QByteArray() << SendOutcome::rateLimited << "Too often: slow down, friend" << qint64(-1);

        // Rows from here replace the hub's answer once; a cooldown suppression wins over the
        // delivered count beside it.
        QTest::newRow("cooldown before the count") << plain << 0 << false << status(200, R"({"suppressed":"cooldown","delivered":2})")
            << SendOutcome::heldByCooldown << cooldown << qint64(-1);
        // 202 and 201 are accepted like 200; a count of one gets the singular wording.
        QTest::newRow("202 three") << plain << 0 << false << status(202, R"({"delivered":3})")
            << SendOutcome::rang << "Rang on 3 of their devices." << qint64(3);
        QTest::newRow("201 one") << plain << 0 << false << status(201, R"({"delivered":1})")
            << SendOutcome::rang << "Rang on one of their devices." << qint64(1);
        // A suppression other than cooldown is not treated as one, so the count is still reported.
        QTest::newRow("other suppression") << plain << 0 << false << status(200, R"({"suppressed":"muted","delivered":2})")
            << SendOutcome::rang << "Rang on 2 of their devices." << qint64(2);
        // The count is used only when it is a whole number of zero or more; a fraction, a
        // negative, a string, no count, a non-object body or unparseable text all still give rang,
        // with the bare "Sent." and no count.
        QTest::newRow("count a fraction") << plain << 0 << false << status(200, R"({"delivered":1.5})")
            << SendOutcome::rang << sent << qint64(-1);
        QTest::newRow("count below zero") << plain << 0 << false << status(200, R"({"delivered":-3})")
            << SendOutcome::rang << sent << qint64(-1);
        QTest::newRow("count a string") << plain << 0 << false << status(200, R"({"delivered":"2"})")
            << SendOutcome::rang << sent << qint64(-1);
        QTest::newRow("count missing") << plain << 0 << false << status(200, "{}") << SendOutcome::rang << sent << qint64(-1);
        QTest::newRow("an array") << plain << 0 << false << status(200, "[1,2]") << SendOutcome::rang << sent << qint64(-1);
        QTest::newRow("not json") << plain << 0 << false << QByteArray(R"({"reply":"not-json"})")
            << SendOutcome::rang << sent << qint64(-1);
        // A 204 counts as a refusal, not an acceptance, and the status appears in the message.
        QTest::newRow("204 is no acceptance") << plain << 0 << false << status(204, "")
            << SendOutcome::refused << "They refused it (204)." << qint64(-1);
        // A 404 is always revoked, whatever its body says.
        QTest::newRow("404 whatever it says") << plain << 0 << false << status(404, R"({"error":"gone fishing"})")
            << SendOutcome::revoked << "This trigger no longer exists. Whoever gave it to you has deleted it." << qint64(-1);
        // A 429 with no usable error text falls back to the generic rate-limit message.
        QTest::newRow("429 empty error") << plain << 0 << false << status(429, R"({"error":""})")
            << SendOutcome::rateLimited << tooOften << qint64(-1);
        QTest::newRow("429 not json") << plain << 0 << false << status(429, "slow")
            << SendOutcome::rateLimited << tooOften << qint64(-1);
        // The "empty" reply sends no body at all, so only the status 500 can go into the message.
        QTest::newRow("500 no body") << plain << 0 << false << QByteArray(R"({"reply":"empty"})")
            << SendOutcome::refused << "They refused it (500)." << qint64(-1);
        // A text error is shown as it stands; a non-text error falls back to the status-only
        // wording.
        QTest::newRow("418 with text") << plain << 0 << false << status(418, R"({"error":"teapot"})")
            << SendOutcome::refused << "teapot" << qint64(-1);
        QTest::newRow("403 error not text") << plain << 0 << false << status(403, R"({"error":5})")
            << SendOutcome::refused << "They refused it (403)." << qint64(-1);
        // answers() swaps %URL% for the sender's full URL, so the hub echoes the secret back and
        // the client must redact it in the message.
        QTest::newRow("an echoed URL is not shown") << plain << 0 << false << status(400, R"({"error":"bad call to %URL%"})")
            << SendOutcome::refused << "bad call to [redacted]" << qint64(-1);
        // 1000 characters of error are cut to 300 followed by a single ellipsis character.
        const std::string longError(1000, 'e');
        QTest::newRow("a long error is cut") << plain << 0 << false
            << status(418, Json({{"error", longError}}).dump().c_str()) << SendOutcome::refused
            << QString(300, QLatin1Char('e')) + QChar(0x2026) << qint64(-1);
    }

    void answers()
    {
        QFETCH(QByteArray, triggerFields);
        QFETCH(int, ringsBefore);
        QFETCH(bool, deleted);
        QFETCH(QByteArray, fault);
        QFETCH(SendOutcome, outcome);
        QFETCH(QString, message);
        QFETCH(qint64, delivered);

        const Json trigger = newTrigger(Json::parse(triggerFields.toStdString()));
        const Sender sender = senderFor(url(trigger));
        QNetworkAccessManager nam;
        SenderClient client(&nam, clock, hubCa);
        // The earlier rings set up cooldown or rate limit state and must each succeed.
        for (int i = 0; i < ringsBefore; ++i)
            QCOMPARE(runTask(client.ring(sender)).outcome, SendOutcome::rang);
        if (deleted)
            hub.deleteTrigger(QString::fromStdString(trigger["id"].get<std::string>()));
        if (!fault.isEmpty()) {
            std::string request = fault.toStdString();
            const std::string placeholder = "%URL%";
            // Only the first %URL% is replaced.
            if (const auto at = request.find(placeholder); at != std::string::npos)
                request.replace(at, placeholder.size(), sender.url.toStdString());
            Json f = Json::parse(request);
            // The fault applies to this trigger alone and answers one request only.
            f["kind"] = "trigger";
            f["count"] = 1;
            f["trigger_id"] = trigger["id"];
            hub.fault(f);
        }
        // Cleared last so the hit count below covers only the measured ring.
        hub.clearTriggerHits();

        const SendResult r = runTask(client.ring(sender));
        QCOMPARE(r.outcome, outcome);
        QCOMPARE(r.message, message);
        // value_or(-1) matches the column's -1 meaning no count.
        QCOMPARE(r.delivered.value_or(-1), delivered);
        // No message may carry the trigger URL, which acts as the credential.
        QVERIFY(!r.message.contains(sender.url));
        // Exactly one request reached the hub: the client makes no retry on any of these answers.
        QCOMPARE(hub.triggerHits().size(), size_t(1));
        // After the ring, Qt's own printing of the URL is still redacted.
        QVERIFY(echoesRedacted(sender.url));
    }

    // The query: title and body replace the URL's own, the rest stays (a repeated parameter
    // with its last value), form encoded; and the request carries no header of ours.
    void query_data()
    {
        // The query appended to the trigger's stored URL.
        QTest::addColumn<QString>("urlQuery");
        QTest::addColumn<std::optional<QString>>("title");
        QTest::addColumn<std::optional<QString>>("body");
        // The query exactly as the hub received it on the wire.
        QTest::addColumn<QString>("sentQuery");
        QTest::addColumn<QString>("items"); // the query as the hub decoded it

        using S = std::optional<QString>;
        // Neither title nor body given: the query stays empty.
        QTest::newRow("nothing to send") << "" << S() << S() << "" << "[]";
        // Whitespace-only values count as none and are not sent.
        QTest::newRow("blank title and body send neither") << "" << S("   ") << S("\t") << "" << "[]";
        // Values are trimmed, UTF-8 percent-encoded, spaces sent as "+", and literal "+", "=" and
        // "&" escaped, so the hub decodes them back exactly.
        QTest::newRow("title and body, trimmed and encoded") << "" << S(QString::fromUtf8(" Zoë & co ")) << S("a+b=c d") << "title=Zo%C3%AB+%26+co&body=a%2Bb%3Dc+d"
            << R"([["title","Zoë & co"],["body","a+b=c d"]])";
        // title and body keep their places with new values; the two keep parameters collapse into
        // one at the first position with the last value, a bare flag gains "=", and x=a+b passes
        // through untouched.
        QTest::newRow("replaced, others kept, last value wins") << "?title=old&keep=1&x=a+b&keep=2&body=old&flag"
            << S("New") << S("Now") << "title=New&keep=2&x=a+b&body=Now&flag="
            << R"([["title","New"],["keep","2"],["x","a b"],["body","Now"],["flag",""]])";
        // When neither title nor body is put in (the body is blank), the stored query goes out
        // byte for byte, repeated parameters included.
        QTest::newRow("nothing to put in: the URL as stored") << "?a=1&a=2&flag&x=a+b" << S() << S(" ")
            << "a=1&a=2&flag&x=a+b" << R"([["a","1"],["a","2"],["flag",""],["x","a b"]])";
        // Only body is put in, so the URL's own title is left alone.
        QTest::newRow("the URL's own title stays when there is none") << "?title=Theirs" << S() << S("B")
            << "title=Theirs&body=B" << R"([["title","Theirs"],["body","B"]])";
    }

    void query()
    {
        QFETCH(QString, urlQuery);
        QFETCH(std::optional<QString>, title);
        QFETCH(std::optional<QString>, body);
        QFETCH(QString, sentQuery);
        QFETCH(QString, items);

        const Json trigger = newTrigger();
        QNetworkAccessManager nam;
        SenderClient client(&nam, clock, hubCa);
        // Cleared so the one hit checked below is this ring's.
        hub.clearTriggerHits();
        // Spaces around a stored URL do not reach the request.
        const SendResult r = runTask(client.ring(senderFor(QStringLiteral("  ") + url(trigger) + urlQuery + QStringLiteral(" "), title, body)));
        QCOMPARE(r.outcome, SendOutcome::rang);

        const Json hits = hub.triggerHits();
        QCOMPARE(hits.size(), size_t(1));
        // The ring is sent as a GET.
        QCOMPARE(QString::fromStdString(hits[0]["method"].get<std::string>()), QStringLiteral("GET"));
        QCOMPARE(QString::fromStdString(hits[0]["query"].get<std::string>()), sentQuery);
        // Compares the hub's decoded items as its JSON dump, order and repeats included.
        QCOMPARE(QString::fromStdString(hits[0]["query_items"].dump()), items);
        // Only headers Qt adds itself may appear: the client sets none of its own.
        const QStringList qtOwn{"host", "connection", "accept-encoding", "accept-language", "user-agent"};
        for (const QString &name : headerNames(hits[0]))
            QVERIFY2(qtOwn.contains(name), qPrintable(name));
    }

    // A trigger's answer that never ends is read to 64 KiB and no further, and judged on its
    // status and what was read; this process's memory stays near where it was.
    void endlessAnswerStopsAtTheCap()
    {
        const Json trigger = newTrigger();
        // The body begins an error object that never closes, so the client cannot parse it and
        // falls back to the status-only message.
        hub.fault({{"kind", "trigger"}, {"reply", "endless"}, {"status", 500}, {"body", "{\"error\":\"flood"},
                   {"trigger_id", trigger["id"]}, {"count", 1}});
        QNetworkAccessManager nam;
        SenderClient client(&nam, clock, hubCa);
        // Peak memory is reset just before the ring so the growth below covers only this request.
        const qint64 before = process_memory::residentBytes();
        process_memory::resetPeak();
        QElapsedTimer took;
        took.start();
        const SendResult r = runTask(client.ring(senderFor(url(trigger))));
        const qint64 grown = process_memory::peakBytes() - before;
        QCOMPARE(r.outcome, SendOutcome::refused);
        QCOMPARE(r.message, QStringLiteral("They refused it (500)."));
        // Finishing before the timeout shows the read cap, not the timer, ended the request.
        QVERIFY2(took.elapsed() < SenderClient::kTimeoutMs, qPrintable(QString::number(took.elapsed())));
        // Allows 32 MiB of growth, far above the 64 KiB cap, to absorb noise from the rest of the
        // process.
        QVERIFY2(grown < 32 * 1024 * 1024, qPrintable(QString::number(grown)));
        // The hub counts its open endless answers; reaching zero shows the client closed the
        // connection instead of leaving it open.
        QTRY_COMPARE(hub.admin("GET", QStringLiteral("/admin/state")).body["endless"]["open"].get<int>(), 0);
    }

    void httpIsRefusedWithoutARequest()
    {
        const Json trigger = newTrigger();
        QString plain = url(trigger);
        // Only the scheme changes; the rest of the URL, token included, stays.
        plain.replace(QLatin1String("https://"), QLatin1String("http://"));
        QNetworkAccessManager nam;
        SenderClient client(&nam, clock, hubCa);
        hub.clearTriggerHits();
        const SendResult r = runTask(client.ring(senderFor(plain, QStringLiteral("T"))));
        QCOMPARE(r.outcome, SendOutcome::refused);
        QCOMPARE(r.message, QStringLiteral("Use https. This URL is the whole credential, and http sends it in the clear."));
        QVERIFY(!r.delivered);
        // A URL of only spaces is treated as blank and refused with its own message.
        const SendResult blank = runTask(client.ring(senderFor(QStringLiteral("  "))));
        QCOMPARE(blank.outcome, SendOutcome::refused);
        QCOMPARE(blank.message, QStringLiteral("Paste the trigger URL you were given."));
        QVERIFY(echoesRedacted(plain));
        // Gives any stray request time to reach the hub before checking that none did.
        QTest::qWait(100);
        QVERIFY(hub.triggerHits().empty());
    }

    void untrustedCertificateIsUnreachable()
    {
        const Json trigger = newTrigger();
        // A manager of its own: no connection that an earlier, trusting request left open.
        QNetworkAccessManager nam;
        // No CA list is passed, so the hub's certificate is not trusted and the TLS handshake
        // fails; the message names the URL's host.
        SenderClient client(&nam, clock);
        hub.clearTriggerHits();
        const SendResult r = runTask(client.ring(senderFor(url(trigger))));
        QCOMPARE(r.outcome, SendOutcome::unreachable);
        QCOMPARE(r.message, QStringLiteral("Could not reach 127.0.0.1. Nothing was sent."));
        // Waits so a request that wrongly got through would show up as a hit.
        QTest::qWait(100);
        QVERIFY(hub.triggerHits().empty());
    }

    void nothingListeningIsUnreachable()
    {
        // Takes a free local port and closes it again, so nothing listens there when the ring
        // connects.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QNetworkAccessManager nam;
        SenderClient client(&nam, clock, hubCa);
        const SendResult r = runTask(client.ring(senderFor(QStringLiteral("https://localhost:%1/t/abc").arg(port))));
        QCOMPARE(r.outcome, SendOutcome::unreachable);
        // The host in the message comes from the URL, here localhost rather than an address.
        QCOMPARE(r.message, QStringLiteral("Could not reach localhost. Nothing was sent."));
    }

    void givesUpAfterTwelveSeconds()
    {
        VirtualClock virtualClock;
        const Json trigger = newTrigger();
        // The hang fault never answers, so only the client's timeout can end the ring.
        hub.fault({{"kind", "trigger"}, {"reply", "hang"}, {"count", 1}, {"trigger_id", trigger["id"]}});
        hub.clearTriggerHits();
        QNetworkAccessManager nam;
        SenderClient client(&nam, virtualClock, hubCa);
        auto result = std::make_shared<std::optional<SendResult>>();
        auto running = collect(client.ring(senderFor(url(trigger))), result);
        // The request has reached the hub before virtual time starts moving.
        QVERIFY(QTest::qWaitFor([&] { return hub.triggerHits().size() == 1; }, 5000));
        QVERIFY(echoesRedacted(url(trigger)));

        // One millisecond short of the timeout, then a short real wait: no result may have come
        // yet.
        virtualClock.advance(SenderClient::kTimeoutMs - 1);
        QTest::qWait(50);
        QVERIFY(!*result);
        // The last millisecond fires the timeout, and the hanging request ends as unreachable.
        virtualClock.advance(1);
        QVERIFY(QTest::qWaitFor([&] { return result->has_value(); }, 2000));
        QCOMPARE((*result)->outcome, SendOutcome::unreachable);
        QCOMPARE((*result)->message, QStringLiteral("Could not reach 127.0.0.1. Nothing was sent."));
        // No timer of the client's is left running on the virtual clock.
        QCOMPARE(virtualClock.activeTimers(), 0);
    }

    // The caller may drop the client, the manager or the task while the request waits.
    void ownersGoingAwayMidRequest()
    {
        const Json trigger = newTrigger();
        const Sender sender = senderFor(url(trigger));

        // The client goes; the manager stays, so the answer still arrives.
        hub.fault({{"kind", "trigger"}, {"reply", "delay"}, {"delay_ms", 300}, {"count", 1}, {"trigger_id", trigger["id"]}});
        QNetworkAccessManager nam;
        // Dropped right after the ring starts; the answer still arrives 300 ms later through the
        // manager that remains.
        auto client = std::make_unique<SenderClient>(&nam, clock, hubCa);
        auto result = std::make_shared<std::optional<SendResult>>();
        auto running = collect(client->ring(sender), result);
        client.reset();
        QVERIFY(QTest::qWaitFor([&] { return result->has_value(); }, 5000));
        QCOMPARE((*result)->outcome, SendOutcome::rang);

        // The manager goes: its request ends, and so does the ring.
        hub.fault({{"kind", "trigger"}, {"reply", "hang"}, {"count", 1}, {"trigger_id", trigger["id"]}});
        hub.clearTriggerHits();
        auto owned = std::make_unique<QNetworkAccessManager>();
        SenderClient orphan(owned.get(), clock, hubCa);
        result = std::make_shared<std::optional<SendResult>>();
        auto waiting = collect(orphan.ring(sender), result);
        QVERIFY(QTest::qWaitFor([&] { return hub.triggerHits().size() == 1; }, 5000));
        // Destroying the manager ends its pending request, and the ring resolves as unreachable.
        owned.reset();
        QVERIFY(QTest::qWaitFor([&] { return result->has_value(); }, 2000));
        QCOMPARE((*result)->outcome, SendOutcome::unreachable);
        // A later ring on the client whose manager is gone also comes back unreachable.
        QCOMPARE(runTask(orphan.ring(sender)).outcome, SendOutcome::unreachable);

        // Nobody keeps the task, the client or the manager; the answer comes later.
        hub.fault({{"kind", "trigger"}, {"reply", "delay"}, {"delay_ms", 200}, {"count", 1}, {"trigger_id", trigger["id"]}});
        {
            QNetworkAccessManager shortLived;
            SenderClient gone(&shortLived, clock, hubCa);
            // The task is dropped unawaited when this scope ends, taking the client and manager
            // with it while the 200 ms delay is still pending.
            auto dropped = gone.ring(sender);
            QTest::qWait(50);
        }
        // Lets the delayed answer arrive after all three owners are gone; the test passes only if
        // nothing then goes wrong in the process.
        QTest::qWait(400);
    }

    void developmentTrust_data()
    {
        // The lines column counts the diagnostic lines the call is expected to write.
        QTest::addColumn<QByteArray>("contents"); // empty: no file at all
        QTest::addColumn<bool>("set");
        QTest::addColumn<int>("certificates");
        QTest::addColumn<int>("lines");
        // With the variable unset nothing is loaded and nothing is logged; a missing file or a
        // non-PEM file each load nothing and write one line.
        QTest::newRow("unset") << QByteArray() << false << 0 << 0;
        QTest::newRow("missing file") << QByteArray() << true << 0 << 1;
        QTest::newRow("not PEM") << QByteArray("hello") << true << 0 << 1;
    }

    void developmentTrust()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, set);
        QFETCH(int, certificates);
        QFETCH(int, lines);
        // The temporary file is opened only to get a unique name.
        QTemporaryFile file;
        QVERIFY(file.open());
        QString path = file.fileName();
        // An empty row appends ".none", a path that does not exist.
        if (contents.isEmpty())
            path += QStringLiteral(".none");
        else
            QVERIFY(file.write(contents) == contents.size() && file.flush());
        if (set)
            qputenv(kCaVariable, path.toLocal8Bit());
        // this-> reaches the member list, which the lines value fetched above shadows.
        const qsizetype before = this->lines.size();
        QCOMPARE(devTriggerCaCertificates().size(), certificates);
        // Cleared straight after the call so the variable does not reach later rows.
        qunsetenv(kCaVariable);
        const QStringList written = this->lines.mid(before);
        QCOMPARE(written.size(), lines);
        for (const QString &line : written)
            QVERIFY2(line.startsWith(QStringLiteral("senders: could not read trigger CA certificates from ")), qPrintable(line));
    }
};

// Runs the tests under a QCoreApplication, whose event loop the network requests and QTRY waits
// depend on.
QTEST_GUILESS_MAIN(TestSenderClient)
#include "tst_sender_client.moc"
