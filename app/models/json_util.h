#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <QDateTime>
#include <QtGlobal>
#include <QString>

#include <nlohmann/json.hpp>

// Wire and store JSON keeps member order and tells integers from reals.
using Json = nlohmann::ordered_json;

// Json converts implicitly to almost any type, so Qt's meta-type probe for a QDebug stream
// operator tries conversions to types a platform only declares (Windows' MSG) and stops the
// build. Json has no such operator; say so before Qt asks.
class QDataStream;
class QDebug;
namespace QTypeTraits {
template<>
struct has_ostream_operator<QDebug, Json, void> : std::false_type {};
template<>
struct has_istream_operator<QDataStream, Json, void> : std::false_type {};
template<>
struct has_ostream_operator<QDataStream, Json, void> : std::false_type {};
}

// A member that a decoder insists on had the wrong JSON type (or an unusable value).
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json_util {

QString toQString(const std::string &utf8);
std::string toStd(const QString &text);

// The member's value, or null when the object lacks it (or is not an object).
const Json *member(const Json &object, const char *key);
// True when the member is absent or JSON null.
bool isAbsent(const Json *value);

// Double to integer without undefined behaviour: NaN gives 0, out-of-range values saturate.
qint64 saturate(double value);
// A JSON number cut toward zero to an integer (saturating). v must be a number.
qint64 cutToInt(const Json &v);
// A JSON number rounded to the nearest integer, halves away from zero (saturating).
qint64 roundToInt(const Json &v);

qint64 saturatingSub(qint64 a, qint64 b);
qint64 saturatingMul(qint64 a, qint64 b);

// Strict readers: absent or null gives the fallback, any other type throws DecodeError naming key.
QString strictString(const Json &object, const char *key, const QString &fallback);
std::optional<QString> strictOptionalString(const Json &object, const char *key);
// Cut toward zero.
qint64 strictInt(const Json &object, const char *key, qint64 fallback);
std::optional<qint64> strictOptionalInt(const Json &object, const char *key);

// True only for the JSON value true / false only for the JSON value false.
bool trueOnly(const Json &object, const char *key);
bool falseOnly(const Json &object, const char *key);

// Dates travel as milliseconds since the epoch; anything beyond +-8.64e15 ms (about 275,000
// years either side) is not a date, and throws DecodeError.
constexpr qint64 kMaxDateMs = 8'640'000'000'000'000;
QDateTime dateFromMs(qint64 ms);
qint64 dateToMs(const QDateTime &date);

// Parses text as JSON; none when it is not JSON.
std::optional<Json> parse(const QString &text);
QString dumpText(const Json &value);

} // namespace json_util
