/*
 * Checks the json_util helpers that turn JSON numbers into qint64 and do 64-bit arithmetic without
 * overflow. cutToInt truncates toward zero and roundToInt rounds halves away from zero. Both
 * helpers saturate to the qint64 limits for out-of-range integers, huge reals and infinities, and
 * cutToInt maps NaN to 0. saturatingSub and saturatingMul clamp to the same limits instead of
 * wrapping, and each product is checked in both argument orders.
 */
#include <cmath>
#include <limits>

#include <QTest>

#include "models/json_util.h"

using namespace json_util;

namespace {
// These are short names for the saturation limits that the rows expect.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();
} // namespace

// The number conversions every decoder leans on; these run under UBSan too.
class TestJsonUtil : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void numbers_data();
    void numbers();
    void nonFiniteReals();
    void saturatingArithmetic_data();
    void saturatingArithmetic();
};

// Each row gives the JSON text and the expected cut and rounded results. For example, -2.5 cuts to
// -2 but rounds away from zero to -3.
void TestJsonUtil::numbers_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<qint64>("cut");
    QTest::addColumn<qint64>("rounded");
    QTest::newRow("integer") << "42" << 42ll << 42ll;
    QTest::newRow("half") << "2.5" << 2ll << 3ll;
    QTest::newRow("negative half") << "-2.5" << -2ll << -3ll;
    QTest::newRow("below half") << "-2.49" << -2ll << -2ll;
    QTest::newRow("real integral") << "7.0" << 7ll << 7ll;
    QTest::newRow("max int64") << "9223372036854775807" << kMax << kMax;
    QTest::newRow("min int64") << "-9223372036854775808" << kMin << kMin;
    // 18446744073709551615 is above qint64 max, and both helpers still give max.
    QTest::newRow("max uint64") << "18446744073709551615" << kMax << kMax;
    // 2^63 written as a real is one past max, so it saturates. The next row, -2^63, is exactly min
    // and is kept as is.
    QTest::newRow("2^63 as real") << "9223372036854775808.0" << kMax << kMax;
    QTest::newRow("-2^63 as real") << "-9223372036854775808.0" << kMin << kMin;
    QTest::newRow("beyond uint64") << "1e19" << kMax << kMax;
    QTest::newRow("huge") << "1e308" << kMax << kMax;
    QTest::newRow("huge negative") << "-1e308" << kMin << kMin;
    // A tiny negative value cuts and rounds to 0, not to -1.
    QTest::newRow("tiny") << "-1e-300" << 0ll << 0ll;
}

void TestJsonUtil::numbers()
{
    QFETCH(QString, number);
    QFETCH(qint64, cut);
    QFETCH(qint64, rounded);
    const Json v = Json::parse(number.toStdString());
    QCOMPARE(cutToInt(v), cut);
    QCOMPARE(roundToInt(v), rounded);
}

// NaN converts to 0, and each infinity converts to the qint64 limit with the same sign.
void TestJsonUtil::nonFiniteReals()
{
    // Only built in memory (JSON text has no NaN), but a decoder must not trip over them.
    QCOMPARE(cutToInt(Json(std::nan(""))), 0);
    QCOMPARE(roundToInt(Json(std::numeric_limits<double>::infinity())), kMax);
    QCOMPARE(cutToInt(Json(-std::numeric_limits<double>::infinity())), kMin);
}

// Each row lists a, b, the saturated a - b and the saturated a * b.
void TestJsonUtil::saturatingArithmetic_data()
{
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::addColumn<qint64>("difference");
    QTest::addColumn<qint64>("product");
    QTest::newRow("small") << 7ll << -3ll << 10ll << -21ll;
    // 0 - min would be max + 1, so the difference saturates to max, while 0 times anything stays
    // 0.
    QTest::newRow("zero") << 0ll << kMin << kMax << 0ll;
    QTest::newRow("max minus negative") << kMax << -1ll << kMax << -kMax;
    QTest::newRow("min minus positive") << kMin << 1ll << kMin << kMin;
    // min - (-1) fits exactly at min + 1. min * -1 would be max + 1, so it saturates to max.
    QTest::newRow("min times -1") << kMin << -1ll << kMin + 1 << kMax;
    QTest::newRow("big times big") << 8'640'000'000'000'000ll << 1'000'000ll << 8'639'999'999'000'000ll << kMax;
    // -2^62 * 2 equals min exactly and must not be treated as overflow. The next row, times 3,
    // overflows and stays at min.
    QTest::newRow("product exactly min") << -4'611'686'018'427'387'904ll << 2ll << -4'611'686'018'427'387'906ll << kMin;
    QTest::newRow("negative overflowing product") << -4'611'686'018'427'387'904ll << 3ll << -4'611'686'018'427'387'907ll << kMin;
    // 2^62 * 2 is max + 1, the smallest positive product that overflows.
    QTest::newRow("just overflowing product") << 4'611'686'018'427'387'904ll << 2ll << 4'611'686'018'427'387'902ll << kMax;
}

void TestJsonUtil::saturatingArithmetic()
{
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    QFETCH(qint64, difference);
    QFETCH(qint64, product);
    QCOMPARE(saturatingSub(a, b), difference);
    QCOMPARE(saturatingMul(a, b), product);
    // Swapping the arguments must give the same product, so overflow detection cannot depend on
    // which operand is negative or larger.
    QCOMPARE(saturatingMul(b, a), product);
}

QTEST_GUILESS_MAIN(TestJsonUtil)
#include "tst_json_util.moc"
