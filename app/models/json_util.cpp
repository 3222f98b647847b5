/*
 * Reads JSON from the wire and the store: member lookup that tolerates non-objects, strict typed
 * readers that throw DecodeError naming the key, and number conversions that saturate rather than
 * overflow. The strict readers go through member and isAbsent, so an absent member and JSON null
 * mean the same. Integer reads go through cutToInt, which hands reals to saturate. Text passes
 * through parse and dumpText, which do not throw on malformed JSON or invalid UTF-8 respectively.
 */
#include "models/json_util.h"

#include <cmath>
#include <limits>

namespace json_util {

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

[[noreturn]] void wrongType(const char *key, const char *expected)
{
    // Gives messages such as "ttl" must be a number, with the key in quotes.
    throw DecodeError(std::string("\"") + key + "\" must be " + expected);
}

} // namespace

QString toQString(const std::string &utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string toStd(const QString &text)
{
    return text.toStdString();
}

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isAbsent(const Json *value)
{
    return value == nullptr || value->is_null();
}

qint64 saturate(double value)
{
    if (std::isnan(value))
        return 0;
    // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
    if (value >= 9223372036854775808.0)
        return kMax;
    if (value < -9223372036854775808.0)
        return kMin;
    // The cast truncates any fraction; callers trunc or round first.
    return static_cast<qint64>(value);
}

qint64 cutToInt(const Json &v)
{
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Unsigned JSON integers above 2^63-1, such as 18446744073709551615, become kMax instead
        // of wrapping negative.
        return u > std::uint64_t(kMax) ? kMax : qint64(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    // Reals: 2.9 gives 2, -2.9 gives -2, 1e30 gives kMax.
    return saturate(std::trunc(v.get<double>()));
}

qint64 roundToInt(const Json &v)
{
    // Integers are already exact; cutToInt still keeps the unsigned saturation. Reals: 2.5 gives
    // 3, -2.5 gives -3.
    if (v.is_number_integer())
        return cutToInt(v);
    // std::round rounds halves away from zero.
    return saturate(std::round(v.get<double>()));
}

qint64 saturatingSub(qint64 a, qint64 b)
{
    // Overflow is tested before subtracting, because signed overflow is undefined. kMax + b cannot
    // overflow when b is negative. Example: a = kMax - 1, b = -5 gives kMax.
    if (b < 0 && a > kMax + b)
        return kMax;
    if (b > 0 && a < kMin + b)
        return kMin;
    return a - b;
}

qint64 saturatingMul(qint64 a, qint64 b)
{
    if (a == 0 || b == 0)
        return 0;
    // Work on magnitudes in unsigned arithmetic, where nothing overflows.
    const bool negative = (a < 0) != (b < 0);
    const quint64 ua = a < 0 ? 0 - quint64(a) : quint64(a);
    const quint64 ub = b < 0 ? 0 - quint64(b) : quint64(b);
    // A negative product may reach magnitude 2^63, one more than kMax.
    const quint64 limit = negative ? quint64(kMax) + 1 : quint64(kMax);
    // Dividing avoids forming the overflowing product; ub is nonzero because zero returned
    // earlier.
    if (ua > limit / ub)
        return negative ? kMin : kMax;
    const quint64 product = ua * ub;
    // Negating in unsigned arithmetic lets a magnitude of exactly 2^63 come out as kMin.
    return negative ? qint64(0 - product) : qint64(product);
}

QString strictString(const Json &object, const char *key, const QString &fallback)
{
    const auto v = strictOptionalString(object, key);
    return v ? *v : fallback;
}

std::optional<QString> strictOptionalString(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (isAbsent(v))
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a string");
    return toQString(v->get_ref<const std::string &>());
}

qint64 strictInt(const Json &object, const char *key, qint64 fallback)
{
    const auto v = strictOptionalInt(object, key);
    return v ? *v : fallback;
}

std::optional<qint64> strictOptionalInt(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (isAbsent(v))
        return std::nullopt;
    if (!v->is_number())
        wrongType(key, "a number");
    return cutToInt(*v);
}

bool trueOnly(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    // The string "true" or the number 1 reads as false here.
    return v && v->is_boolean() && v->get<bool>();
}

bool falseOnly(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    return v && v->is_boolean() && !v->get<bool>();
}

QDateTime dateFromMs(qint64 ms)
{
    // Checked first, so an out-of-range value gives a DecodeError naming the millisecond value.
    if (ms > kMaxDateMs || ms < -kMaxDateMs)
        throw DecodeError("time " + std::to_string(ms) + " ms is outside the range of dates");
    // UTC: every time here is an instant, shown only as a distance from now. A local time would
    // read the time zone files on each conversion (a burst of rings spent a tenth of its time so).
    QDateTime date = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    if (!date.isValid())
        throw DecodeError("time " + std::to_string(ms) + " ms is not a valid date");
    return date;
}

qint64 dateToMs(const QDateTime &date)
{
    return date.toMSecsSinceEpoch();
}

std::optional<Json> parse(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // With allow_exceptions false, a syntax error yields a discarded value instead of throwing.
    Json value = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

QString dumpText(const Json &value)
{
    // Replace rather than throw on strings that are not valid UTF-8.
    return toQString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace json_util
