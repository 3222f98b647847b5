/*
 * Decodes chime definitions from JSON into audio, visual and notification settings, each with
 * fixed defaults and clamped ranges. The member readers fall back to the default for a missing,
 * mistyped, empty-string or NaN value, and an absent nested object reads as an empty one, so every
 * setting still gets its default. Colours come from hex text read as a signed integer. The stored
 * cache decodes into a map by slug, and a DecodeError anywhere discards the whole map.
 */
#include "models/chime_spec.h"

#include <algorithm>
#include <cmath>

using namespace json_util;

namespace {

// Lenient member readers: a missing or mistyped member gives the default.

QString readString(const Json &json, const char *key, const QString &fallback)
{
    // An empty string counts as missing and yields the fallback, so a member cannot be blanked
    // out.
    const Json *v = member(json, key);
    if (!v || !v->is_string() || v->get_ref<const std::string &>().empty())
        return fallback;
    return toQString(v->get_ref<const std::string &>());
}

qint64 readInt(const Json *v, qint64 fallback)
{
    // Any JSON number is accepted, fractional ones included, and passed through roundToInt; a
    // non-number gives the fallback.
    return v && v->is_number() ? roundToInt(*v) : fallback;
}

qint64 readInt(const Json &json, const char *key, qint64 fallback)
{
    return readInt(member(json, key), fallback);
}

double readDouble(const Json &json, const char *key, double fallback)
{
    const Json *v = member(json, key);
    if (!v || !v->is_number())
        return fallback;
    const double d = v->get<double>();
    // NaN is replaced by the fallback because std::clamp would pass it through, every comparison
    // with NaN being false.
    return std::isnan(d) ? fallback : d;
}

const Json &readMap(const Json &json, const char *key)
{
    static const Json empty = Json::object();
    const Json *v = member(json, key);
    return v && v->is_object() ? *v : empty;
}

std::vector<qint64> readIntList(const Json &json, const char *key)
{
    const Json *v = member(json, key);
    // Only a missing or non-array member gives the default pattern; an array is kept with its
    // non-number elements dropped, so an array of strings yields an empty list.
    if (!v || !v->is_array())
        return {0, 300, 150, 300};
    std::vector<qint64> list;
    for (const Json &element : *v) {
        if (element.is_number())
            list.push_back(roundToInt(element));
    }
    return list;
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

std::optional<QColor> parseHexColor(const QString &text)
{
    QString s = text;
    // Only the first '#' is removed, wherever it stands, and whitespace is trimmed afterwards, so
    // " #1F6FEB " is accepted.
    const qsizetype hash = s.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        s.remove(hash, 1);
    s = s.trimmed();
    // A three-character form is widened by doubling each character, so "abc" becomes "aabbcc";
    // this runs before the sign check, so "-ab" becomes "--aabb" and then fails on the second '-'.
    if (s.size() == 3) {
        const QChar doubled[] = {s[0], s[0], s[1], s[1], s[2], s[2]};
        s = QString(doubled, 6);
    }
    if (s.size() != 6)
        return std::nullopt;
    // Read as a base-16 integer, so a leading sign is part of the number.
    qsizetype pos = 0;
    bool negative = false;
    if (s[0] == QLatin1Char('+') || s[0] == QLatin1Char('-')) {
        negative = s[0] == QLatin1Char('-');
        pos = 1;
    }
    qint64 value = 0;
    // With a sign only five hex digits remain, so the value stays far from overflowing.
    for (; pos < s.size(); ++pos) {
        const int d = hexDigit(s[pos]);
        if (d < 0)
            return std::nullopt;
        value = value * 16 + d;
    }
    if (negative)
        value = -value;
    // The colour is the low 24 bits of the two's-complement value: "-FFFFF" reads as -1048575,
    // whose low bits are 0xF00001, giving red 0xF0, green 0x00 and blue 0x01.
    const auto bits = quint32(quint64(value) & 0xFFFFFF);
    return QColor::fromRgb(int((bits >> 16) & 0xFF), int((bits >> 8) & 0xFF), int(bits & 0xFF));
}

ChimeAudio ChimeAudio::fromJson(const Json &json)
{
    ChimeAudio a;
    a.source = readString(json, "source", a.source);
    a.volume = std::clamp(readDouble(json, "volume", 0.8), 0.0, 1.0);
    // Each number is clamped after the lenient read, so an out-of-range value takes the nearest
    // bound; a loop of 50 becomes 20.
    a.loop = std::clamp<qint64>(readInt(json, "loop", 1), 1, 20);
    a.gapMs = std::clamp<qint64>(readInt(json, "gapMs", 300), 0, 10000);
    a.stream = readString(json, "stream", a.stream);
    if (const Json *tones = member(json, "tones"); tones && tones->is_array()) {
        for (const Json &pair : *tones) {
            // Only two-element arrays count; within one, a non-number frequency reads as 0 and a
            // non-number duration as 100 ms.
            if (pair.is_array() && pair.size() == 2)
                a.tones.emplace_back(readInt(&pair[0], 0), readInt(&pair[1], 100));
        }
    }
    return a;
}

std::optional<QString> ChimeAudio::builtinAsset() const
{
    static const QString prefix = QStringLiteral("builtin:");
    if (!source.startsWith(prefix))
        return std::nullopt;
    // "builtin:chime" gives "sounds/chime.wav"; any other source has no asset.
    return QStringLiteral("sounds/") + source.mid(prefix.size()) + QStringLiteral(".wav");
}

bool ChimeAudio::isTones() const
{
    return source == QLatin1String("tones");
}

bool ChimeAudio::isSilent() const
{
    return source == QLatin1String("silent");
}

std::vector<QColor> ChimeVisual::defaultColors()
{
    return {QColor::fromRgb(0x1F, 0x6F, 0xEB), QColor::fromRgb(0x0D, 0x11, 0x17)};
}

ChimeVisual ChimeVisual::fromJson(const Json &json)
{
    ChimeVisual v;
    if (const Json *colors = member(json, "colors"); colors && colors->is_array()) {
        std::vector<QColor> parsed;
        for (const Json &c : *colors) {
            if (!c.is_string())
                continue;
            if (auto color = parseHexColor(toQString(c.get_ref<const std::string &>())))
                parsed.push_back(*color);
        }
        // The parsed colours replace the defaults only when at least one entry parses, so an array
        // of invalid strings keeps the default pair.
        if (!parsed.empty())
            v.colors = std::move(parsed);
    }
    v.mode = readString(json, "mode", v.mode);
    v.hz = std::clamp(readDouble(json, "hz", 2.0), 0.2, 10.0);
    v.durationMs = std::clamp<qint64>(readInt(json, "durationMs", 4000), 0, 60000);
    v.text = readString(json, "text", v.text);
    // wakeScreen is the negation of falseOnly, while fullScreen is taken from trueOnly directly.
    v.wakeScreen = !falseOnly(json, "wakeScreen");
    v.fullScreen = trueOnly(json, "fullScreen");
    return v;
}

bool ChimeVisual::isVisible() const
{
    // A duration clamped down to 0 also makes the visual invisible, whatever its mode.
    return mode != QLatin1String("none") && durationMs >= 1;
}

ChimeNotify ChimeNotify::fromJson(const Json &json)
{
    ChimeNotify n;
    n.title = readString(json, "title", n.title);
    n.body = readString(json, "body", n.body);
    n.persistent = trueOnly(json, "persistent");
    n.requireAck = trueOnly(json, "requireAck");
    // These two durations use strictInt rather than the lenient readers; ringSeconds is then
    // clamped to 1..1800 while autoExpireSec is taken as read.
    n.autoExpireSec = strictInt(json, "autoExpireSec", 0);
    n.ringSeconds = std::clamp<qint64>(strictInt(json, "ringSeconds", 180), 1, 1800);
    return n;
}

ChimeSpec ChimeSpec::fromJson(const Json &json)
{
    ChimeSpec s;
    s.audio = ChimeAudio::fromJson(readMap(json, "audio"));
    s.vibrate = readIntList(json, "vibrate");
    s.visual = ChimeVisual::fromJson(readMap(json, "visual"));
    s.notify = ChimeNotify::fromJson(readMap(json, "notify"));
    s.priority = readString(json, "priority", s.priority);
    s.ringWhenStale = trueOnly(json, "ringWhenStale");
    return s;
}

ChimeSpec ChimeSpec::defaults()
{
    // Decoding an empty object keeps the defaults identical to the readers' fallbacks.
    return fromJson(Json::object());
}

bool ChimeSpec::isCritical() const
{
    return priority == QLatin1String("critical");
}

CachedChime CachedChime::fromJson(const Json &json)
{
    CachedChime c;
    c.slug = readString(json, "slug", QString());
    c.name = readString(json, "name", QString());
    c.version = readInt(json, "version", 1);
    c.spec = ChimeSpec::fromJson(readMap(json, "spec"));
    return c;
}

std::map<QString, CachedChime> CachedChime::decodeMap(const std::optional<QString> &text)
{
    if (!text)
        return {};
    const std::optional<Json> array = parse(*text);
    if (!array || !array->is_array())
        return {};
    std::map<QString, CachedChime> chimes;
    // A DecodeError anywhere in the loop, from a slug or from a chime's notify durations, discards
    // every chime decoded so far.
    try {
        for (const Json &element : *array) {
            if (!element.is_object())
                continue;
            // The slug is read strictly here although fromJson reads it leniently; a later element
            // with the same slug replaces an earlier one.
            const QString slug = strictString(element, "slug", QString());
            chimes.insert_or_assign(slug, fromJson(element));
        }
    } catch (const DecodeError &) {
        // One unreadable chime empties the cache until the next sync replaces it.
        return {};
    }
    // Elements with a missing or empty slug all land under the empty key and are removed here.
    chimes.erase(QString());
    return chimes;
}
