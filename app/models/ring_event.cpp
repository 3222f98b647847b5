/*
 * Turns a "ring" JSON object into a RingEvent, fills message templates from its fields, and
 * decides whether it has outlived its time to live. tryParse returns none for objects that are not
 * rings or lack a string id, but lets DecodeError from the strict readers escape for mistyped
 * members. Variables are kept as text in frame order, and render and var search them linearly.
 * Expiry compares the clock's microseconds against the event time plus ttl seconds.
 */
#include "models/ring_event.h"

#include <cmath>

#include <QRegularExpression>

#include "platform/clock.h"

using namespace json_util;

namespace {

QString valueText(const Json &v)
{
    switch (v.type()) {
    case Json::value_t::null:
        // Null gives empty text, so such a variable renders as nothing, just as an absent one
        // does.
        return {};
    case Json::value_t::string:
        return toQString(v.get_ref<const std::string &>());
    case Json::value_t::boolean:
        return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // Numbers in their usual form ("3", "2.5"); arrays and objects as compact JSON.
        return dumpText(v);
    }
}

QDateTime parseAt(const Json &json, const Clock &clock)
{
    const Json *v = member(json, "at");
    // A frame without a time is stamped with the moment it is parsed.
    if (isAbsent(v))
        return clock.now();
    if (!v->is_number())
        throw DecodeError("\"at\" must be a number");
    // Only reals can be infinite; this check reports them as not finite rather than letting
    // saturation turn them into an out-of-range date.
    if (v->is_number_float() && !std::isfinite(v->get<double>()))
        throw DecodeError("\"at\" is not a finite number");
    return dateFromMs(cutToInt(*v));
}

} // namespace

std::optional<RingEvent> RingEvent::tryParse(const Json &json, const Clock &clock)
{
    if (!json.is_object())
        return std::nullopt;
    const Json *t = member(json, "t");
    // Any "t" but the exact string "ring" means another kind of frame: none, not an error.
    if (!t || !t->is_string() || t->get_ref<const std::string &>() != "ring")
        return std::nullopt;
    const Json *id = member(json, "id");
    if (!id || !id->is_string())
        return std::nullopt;

    RingEvent e;
    e.id = toQString(id->get_ref<const std::string &>());
    e.chime = strictString(json, "chime", e.chime);
    e.chimeVersion = strictInt(json, "chime_version", 0);
    e.title = strictOptionalString(json, "title");
    e.body = strictOptionalString(json, "body");
    if (const Json *vars = member(json, "vars"); vars && vars->is_object()) {
        // ordered_json keeps one member per name, in the order the frame gave them.
        for (const auto &[key, value] : vars->items())
            e.vars.emplace_back(toQString(key), valueText(value));
    }
    e.at = parseAt(json, clock);
    e.ttl = strictInt(json, "ttl", 300);
    e.source = strictString(json, "source", e.source);
    // A mistyped source_name throws. A name that is blank after trimming leaves sourceName as
    // none.
    if (const auto name = strictOptionalString(json, "source_name")) {
        const QString trimmed = name->trimmed();
        if (!trimmed.isEmpty())
            e.sourceName = trimmed;
    }
    e.seq = strictInt(json, "seq", 0);
    // Only a literal true marks a replay.
    e.replay = trueOnly(json, "replay");
    return e;
}

QString RingEvent::render(const QString &tmpl) const
{
    static const QRegularExpression placeholder(
        QStringLiteral(R"(\{\{\s*([a-zA-Z0-9_.]+)\s*\}\})"),
        QRegularExpression::UseUnicodePropertiesOption); // \s takes any Unicode space
    QString out;
    qsizetype last = 0;
    auto it = placeholder.globalMatch(tmpl);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Copies the text between the previous match and this one unchanged.
        out += QStringView(tmpl).mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        if (name == QLatin1String("title")) {
            out += title.value_or(QString());
        } else if (name == QLatin1String("body")) {
            out += body.value_or(QString());
        } else if (name.startsWith(QLatin1String("vars."))) {
            // Drops the five-character "vars." prefix, so {{vars.room}} looks up "room"; an
            // unknown name renders nothing.
            if (const auto value = var(name.mid(5)))
                out += *value;
        } else {
            // Any other name, such as {{foo}}, is copied back exactly as written, inner spaces
            // included.
            out += m.captured(0);
        }
        last = m.capturedEnd();
    }
    out += QStringView(tmpl).mid(last);
    // Trimmed, so placeholders that render empty leave no leading or trailing space.
    return out.trimmed();
}

std::optional<QString> RingEvent::var(const QString &name) const
{
    for (const auto &[key, value] : vars)
        if (key == name)
            return value;
    return std::nullopt;
}

bool RingEvent::isExpired(const Clock &clock) const
{
    // Both times are in microseconds, and each step saturates, so an extreme at or ttl cannot
    // overflow. Example: at 1000 ms, now 301500000 us and ttl 300 give an elapsed time of
    // 300500000 us, more than 300000000 us, so the event has expired.
    const qint64 elapsedUs = saturatingSub(clock.nowUs(), saturatingMul(dateToMs(at), 1000));
    // Strictly greater: at exactly ttl seconds the event is still live.
    return elapsedUs > saturatingMul(ttl, 1'000'000);
}
