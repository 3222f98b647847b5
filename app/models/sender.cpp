/*
 * Decodes, encodes and checks the senders the user can ring. tryParse requires string id, name and
 * url with a non-empty id. It turns any DecodeError from the optional members into a rejection, so
 * decodeSenders can drop bad elements and keep the rest. Optional texts are trimmed, and a blank
 * one is dropped. lastSentAt is held in UTC at whole-millisecond precision whether it is decoded
 * or set through withLastSentAt.
 */
#include "models/sender.h"

#include <QUrl>

using namespace json_util;

namespace {

// Trimmed text, none when absent or blank; throws DecodeError for another type.
std::optional<QString> orNull(const Json &json, const char *key)
{
    std::optional<QString> text = strictOptionalString(json, key);
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QDateTime utcFromMs(qint64 ms)
{
    return dateFromMs(ms).toUTC();
}

} // namespace

std::optional<Sender> Sender::tryParse(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    // Checked before any field is read, because the operator[] lookups below need all three keys
    // present as strings.
    for (const char *key : {"id", "name", "url"}) {
        const Json *v = member(json, key);
        if (!v || !v->is_string())
            return std::nullopt;
    }
    Sender s;
    s.id = toQString(json["id"].get_ref<const std::string &>());
    if (s.id.isEmpty())
        return std::nullopt;
    s.name = toQString(json["name"].get_ref<const std::string &>());
    s.url = toQString(json["url"].get_ref<const std::string &>());
    // Only the optional members can throw; a mistyped one rejects the whole sender instead of
    // escaping to the caller.
    try {
        s.title = orNull(json, "title");
        s.body = orNull(json, "body");
        // A real last_sent_at is cut toward zero; a value beyond the range of dates throws and
        // rejects the sender.
        if (const auto ms = strictOptionalInt(json, "last_sent_at"))
            s.lastSentAt = utcFromMs(*ms);
    } catch (const DecodeError &) {
        return std::nullopt;
    }
    return s;
}

Json Sender::toJson() const
{
    Json j = Json::object();
    j["id"] = toStd(id);
    j["name"] = toStd(name);
    j["url"] = toStd(url);
    if (title)
        j["title"] = toStd(*title);
    if (body)
        j["body"] = toStd(*body);
    if (lastSentAt)
        j["last_sent_at"] = dateToMs(*lastSentAt);
    return j;
}

std::optional<QString> Sender::problemWith(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Paste the trigger URL you were given.");
    const QUrl url(trimmed);
    // Requiring a scheme and a host rejects text such as "example.com/path" (no scheme) or
    // "mailto:x" (no host).
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return QStringLiteral("That does not look like a web address.");
    // QUrl lower-cases the scheme.
    if (url.scheme() == QLatin1String("http"))
        return QStringLiteral("Use https. This URL is the whole credential, and http sends it in the clear.");
    if (url.scheme() == QLatin1String("https"))
        return std::nullopt;
    // Any other scheme, such as ftp, is refused.
    return QStringLiteral("That is not a web address.");
}

Sender Sender::withLastSentAt(const QDateTime &at) const
{
    Sender s = *this;
    // Stored as whole milliseconds; keep memory equal to what a reload gives.
    s.lastSentAt = QDateTime::fromMSecsSinceEpoch(at.toMSecsSinceEpoch(), Qt::UTC);
    return s;
}

std::vector<Sender> decodeSenders(const std::optional<QString> &text)
{
    std::vector<Sender> senders;
    if (!text)
        return senders;
    const std::optional<Json> array = parse(*text);
    if (!array || !array->is_array())
        return senders;
    // Each element is parsed on its own; a rejected one is skipped and later ones are still read.
    for (const Json &element : *array)
        if (std::optional<Sender> s = Sender::tryParse(element))
            senders.push_back(std::move(*s));
    return senders;
}

QString encodeSenders(const std::vector<Sender> &senders)
{
    Json array = Json::array();
    for (const Sender &s : senders)
        array.push_back(s.toJson());
    // A sender without title, body or lastSentAt omits those keys, and tryParse reads them back as
    // none.
    return dumpText(array);
}
