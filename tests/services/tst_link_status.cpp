/*
 * Checks how LinkStatus::fromMap turns a parsed JSON object into a state, an error, a cursor, a
 * retry delay and a liveness flag. fromMap_data pairs each input text with the fields it should
 * give, and fromMap parses the text and compares every field. wrongTypesFail expects a DecodeError
 * for any member that has the wrong JSON type. Missing members and null members give the same
 * defaults, and reals are cut toward zero.
 */
#include <optional>

#include <QtTest>

#include "services/link_status.h"

using OptInt = std::optional<qint64>;
using OptText = std::optional<QString>;

// The optional types must be registered as metatypes before they can be data-driven test columns.
Q_DECLARE_METATYPE(OptInt)
Q_DECLARE_METATYPE(OptText)

class TestLinkStatus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fromMap_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("state");
        QTest::addColumn<OptText>("error");
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<OptInt>("retryIn");
        QTest::addColumn<bool>("live");

        // Missing and null members default alike: state "offline", no error, cursor 0 and no retry
        // delay.
        QTest::newRow("empty map") << "{}" << "offline" << OptText() << qint64(0) << OptInt() << false;
        QTest::newRow("all null") << R"({"state":null,"error":null,"cursor":null,"retry_in":null})"
                                  << "offline" << OptText() << qint64(0) << OptInt() << false;
        QTest::newRow("live") << R"({"state":"live","error":null,"cursor":42,"retry_in":null})"
                              << "live" << OptText() << qint64(42) << OptInt() << true;
        QTest::newRow("retrying") << R"({"state":"retrying","error":"Hub closed the connection.","cursor":7,"retry_in":4})"
                                  << "retrying" << OptText(QStringLiteral("Hub closed the connection.")) << qint64(7)
                                  << OptInt(4) << false;
        // Reals are truncated, not rounded: 12.9 gives 12 and 59.99 gives 59.
        QTest::newRow("reals cut toward zero") << R"({"cursor":12.9,"retry_in":59.99})"
                                               << "offline" << OptText() << qint64(12) << OptInt(59) << false;
        // Truncation goes toward zero: -3.7 gives -3, and -0.5 gives 0 rather than -1.
        QTest::newRow("negative reals cut toward zero") << R"({"cursor":-3.7,"retry_in":-0.5})"
                                                        << "offline" << OptText() << qint64(-3) << OptInt(0) << false;
        // 1e300 is far beyond the qint64 range, so the cursor clamps to the maximum instead of
        // overflowing.
        QTest::newRow("huge cursor saturates") << R"({"cursor":1e300})"
                                               << "offline" << OptText() << std::numeric_limits<qint64>::max() << OptInt()
                                               << false;
        // An empty error string is kept as a present value, which is not the same as a missing or
        // null error.
        QTest::newRow("empty error kept") << R"({"error":""})" << "offline" << OptText(QString()) << qint64(0) << OptInt()
                                          << false;
        // Only the exact name counts as live.
        QTest::newRow("Live is not live") << R"({"state":"Live"})" << "Live" << OptText() << qint64(0) << OptInt() << false;
        // Members that fromMap does not read are skipped without error, whatever their type.
        QTest::newRow("other members ignored") << R"({"t":"status","state":"connecting","extra":[1]})"
                                               << "connecting" << OptText() << qint64(0) << OptInt() << false;
    }
    void fromMap()
    {
        QFETCH(QString, json);
        QFETCH(QString, state);
        QFETCH(OptText, error);
        QFETCH(qint64, cursor);
        QFETCH(OptInt, retryIn);
        QFETCH(bool, live);

        const LinkStatus s = LinkStatus::fromMap(Json::parse(json.toStdString()));
        QCOMPARE(s.state, state);
        QCOMPARE(s.error, error);
        QCOMPARE(s.cursor, cursor);
        QCOMPARE(s.retryIn, retryIn);
        QCOMPARE(s.isLive(), live);
    }

    void wrongTypesFail_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("state number") << R"({"state":1})";
        QTest::newRow("state bool") << R"({"state":true})";
        QTest::newRow("error object") << R"({"state":"retrying","error":{"text":"x"}})";
        QTest::newRow("error number") << R"({"error":403})";
        QTest::newRow("cursor string") << R"({"cursor":"12"})";
        QTest::newRow("cursor bool") << R"({"cursor":false})";
        QTest::newRow("retry_in string") << R"({"retry_in":"2"})";
        QTest::newRow("retry_in array") << R"({"retry_in":[2]})";
    }
    void wrongTypesFail()
    {
        QFETCH(QString, json);
        // Every row must throw DecodeError. A number held in a string, such as "12", is not
        // converted.
        QVERIFY_THROWS_EXCEPTION(DecodeError, LinkStatus::fromMap(Json::parse(json.toStdString())));
    }
};

QTEST_GUILESS_MAIN(TestLinkStatus)
#include "tst_link_status.moc"
