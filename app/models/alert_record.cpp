/*
 * Converts alert history records and the queue of pending dismissals between their in-memory form
 * and the JSON text the store keeps. List decoding is forgiving: unreadable text yields an empty
 * list and a bad element is dropped. Encoding writes every record it is given, so a skipped
 * element disappears at the next write. A record's state is not stored but derived from its
 * acknowledgement flag and its two optional dates.
 */
#include "models/alert_record.h"

#include "models/ring_event.h"

using namespace json_util;

namespace {

// An absent member gives no date; a present one is read as milliseconds since the epoch and turned
// into a date.
std::optional<QDateTime> optionalDate(const Json &json, const char *key)
{
    const auto ms = strictOptionalInt(json, key);
    if (!ms)
        return std::nullopt;
    return dateFromMs(*ms);
}

// Writes JSON null for a missing date, so toJson always emits both date keys and fromJson reads
// them back as absent.
Json dateOrNull(const std::optional<QDateTime> &date)
{
    return date ? Json(dateToMs(*date)) : Json(nullptr);
}

// The stored list text as an array; none when it is absent, not JSON or not an array.
std::optional<Json> storedArray(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    std::optional<Json> json = parse(*text);
    if (!json || !json->is_array())
        return std::nullopt;
    return json;
}

} // namespace

// A missing title or body becomes an empty string; both dates start unset, so a new record's state
// is waiting when acknowledgement is required and none otherwise.
AlertRecord AlertRecord::from(const RingEvent &event, const QString &outcome, bool requiresAck)
{
    AlertRecord r;
    r.id = event.id;
    r.chime = event.chime;
    r.title = event.title.value_or(QString());
    r.body = event.body.value_or(QString());
    r.at = event.at;
    r.outcome = outcome;
    r.replay = event.replay;
    r.requiresAck = requiresAck;
    return r;
}

AlertRecord AlertRecord::fromJson(const Json &json)
{
    if (!json.is_object())
        throw DecodeError("an alert record must be a JSON object");
    AlertRecord r;
    r.id = strictString(json, "id", QString());
    r.chime = strictString(json, "chime", QString());
    r.title = strictString(json, "title", QString());
    r.body = strictString(json, "body", QString());
    // The strict readers are given 0 as the time default and "rang" as the outcome default.
    r.at = dateFromMs(strictInt(json, "at", 0));
    r.outcome = strictString(json, "outcome", QStringLiteral("rang"));
    r.replay = trueOnly(json, "replay");
    r.requiresAck = trueOnly(json, "requiresAck");
    r.acknowledgedAt = optionalDate(json, "acknowledgedAt");
    r.dismissedAt = optionalDate(json, "dismissedAt");
    return r;
}

Json AlertRecord::toJson() const
{
    Json j = Json::object();
    j["id"] = toStd(id);
    j["chime"] = toStd(chime);
    j["title"] = toStd(title);
    j["body"] = toStd(body);
    j["at"] = dateToMs(at);
    j["outcome"] = toStd(outcome);
    j["replay"] = replay;
    j["requiresAck"] = requiresAck;
    j["acknowledgedAt"] = dateOrNull(acknowledgedAt);
    j["dismissedAt"] = dateOrNull(dismissedAt);
    return j;
}

AlertRecord AlertRecord::_copy(std::optional<QDateTime> acknowledged,
                               std::optional<QDateTime> dismissed) const
{
    // Dates can be set through this copy but never cleared, since an absent argument keeps the
    // current value.
    AlertRecord r = *this;
    if (acknowledged)
        r.acknowledgedAt = std::move(acknowledged);
    if (dismissed)
        r.dismissedAt = std::move(dismissed);
    return r;
}

AlertState AlertRecord::state() const
{
    // The checks run in order: a record that needs acknowledgement stays waiting even if
    // dismissedAt is set, and one with both dates reports acknowledged.
    if (requiresAck && !acknowledgedAt)
        return AlertState::waiting;
    if (acknowledgedAt)
        return AlertState::acknowledged;
    if (dismissedAt)
        return AlertState::dismissed;
    return AlertState::none;
}

std::vector<AlertRecord> AlertRecord::decodeList(const std::optional<QString> &text)
{
    std::vector<AlertRecord> records;
    const std::optional<Json> array = storedArray(text);
    if (!array)
        return records;
    // Non-objects are skipped before decoding; an object whose decoding throws DecodeError is
    // caught per element, so the remaining records still load.
    for (const Json &element : *array) {
        if (!element.is_object())
            continue;
        try {
            records.push_back(fromJson(element));
        } catch (const DecodeError &) {
            // An unreadable record is left out; the next write drops it.
        }
    }
    return records;
}

QString AlertRecord::encodeList(const std::vector<AlertRecord> &records)
{
    Json array = Json::array();
    for (const AlertRecord &r : records)
        array.push_back(r.toJson());
    return dumpText(array);
}

std::vector<Json> decodeDismissalQueue(const std::optional<QString> &text)
{
    std::vector<Json> entries;
    const std::optional<Json> array = storedArray(text);
    if (!array)
        return entries;
    // Entries are kept as raw JSON objects; their id and at members are not checked here.
    for (const Json &element : *array) {
        if (element.is_object())
            entries.push_back(element);
    }
    return entries;
}

QString encodeDismissalQueue(const std::vector<Json> &entries)
{
    Json array = Json::array();
    for (const Json &e : entries)
        array.push_back(e);
    return dumpText(array);
}

Json dismissalEntry(const QString &id, const QDateTime &at)
{
    Json j = Json::object();
    j["id"] = toStd(id);
    j["at"] = dateToMs(at);
    return j;
}
