/*
 * Keeps everything the development hub remembers in memory: pairing codes, devices, triggers,
 * chimes, the ring event log with its cursor, and receipts. Every method that changes state ends
 * by calling save(), which rewrites the whole state as one JSON object when a path was given.
 * load() reads that object back, so the counters next_device and next_trigger, and the cursor,
 * carry on across restarts. Devices and triggers are found by their random tokens. Pairing codes
 * are normalised the same way both when issued and when taken, and events take their seq from the
 * request or from the cursor.
 */
#include "hub_state.h"

#include <algorithm>

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

// The built-in chimes are the starting set; load() replaces them only when the file has a "chimes"
// member.
HubState::HubState(QString path) : m_path(std::move(path)), m_chimes(defaultChimes()) {}

qint64 HubState::nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

std::string HubState::randomHex(int bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        // Tokens are credentials: from the system's cryptographic generator.
        const quint32 b = QRandomGenerator::system()->bounded(256u);
        // Each byte becomes two lowercase hex digits, high nibble first, so a byte of 0xA7 gives
        // "a7" and randomHex(24) gives 48 characters.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

ojson HubState::defaultChimes()
{
    // Enough variety for a demo: the plain default, a tone alarm that needs an acknowledgement,
    // and a critical one that rings through mute.
    return ojson::parse(R"([
  {"slug": "default", "name": "Default", "version": 1, "spec": {}},
  {"slug": "doorbell", "name": "Doorbell", "version": 1, "spec": {
    "audio": {"source": "tones", "volume": 0.7, "loop": 2, "gapMs": 400,
              "tones": [[660, 180], [0, 60], [880, 260]]},
    "visual": {"mode": "flash", "colors": ["#F2A900", "#101010"], "hz": 1.5, "durationMs": 5000,
               "text": "{{title}}"},
    "notify": {"title": "{{title}}", "body": "{{body}}", "requireAck": true, "ringSeconds": 60}}},
  {"slug": "critical", "name": "Critical", "version": 1, "spec": {
    "audio": {"source": "builtin:chime", "volume": 1.0, "loop": 5, "gapMs": 200},
    "visual": {"mode": "flash", "colors": ["#D1242F", "#FFFFFF"], "hz": 4.0, "durationMs": 10000,
               "fullScreen": true},
    "notify": {"persistent": true, "requireAck": true},
    "priority": "critical", "ringWhenStale": true}}
])");
}

// Four capital letters, a dash and four digits, which allows 26^4 * 10^4 = 4,569,760,000 codes.
std::string HubState::newCodeText()
{
    std::string code;
    for (int i = 0; i < 4; ++i)
        code += char('A' + QRandomGenerator::global()->bounded(26));
    code += '-';
    for (int i = 0; i < 4; ++i)
        code += char('0' + QRandomGenerator::global()->bounded(10));
    return code;
}

std::string HubState::normaliseCode(const std::string &text)
{
    // Only trims blanks and uppercases, so " abcd-1234 " matches "ABCD-1234"; the dash must still
    // be typed.
    std::string out = QString::fromStdString(text).trimmed().toUpper().toStdString();
    return out;
}

HubPairingCode &HubState::issueCode(std::string code, bool reusable, std::string presetToken)
{
    // An empty code gets a random one. A given code is stored normalised, so takeCode's normalised
    // lookup finds it.
    code = code.empty() ? newCodeText() : normaliseCode(code);
    // Any code with the same text is dropped first, so issuing it again replaces its reusable flag
    // and preset token instead of adding a duplicate.
    m_codes.erase(std::remove_if(m_codes.begin(), m_codes.end(),
                                 [&](const HubPairingCode &c) { return c.code == code; }),
                  m_codes.end());
    m_codes.push_back({code, reusable, std::move(presetToken)});
    save();
    // The reference points into m_codes and is invalidated by a later issueCode or by takeCode
    // erasing an entry.
    return m_codes.back();
}

std::optional<HubPairingCode> HubState::takeCode(const std::string &code)
{
    const std::string wanted = normaliseCode(code);
    for (auto it = m_codes.begin(); it != m_codes.end(); ++it) {
        if (it->code != wanted)
            continue;
        // A copy is taken before any erase, so the caller gets a value that outlives the removed
        // element.
        HubPairingCode found = *it;
        // A single-use code is consumed by its first successful take; a reusable one stays and can
        // pair any number of devices.
        if (!found.reusable) {
            m_codes.erase(it);
            save();
        }
        return found;
    }
    return std::nullopt;
}

HubDevice &HubState::addDevice(std::string name, std::string platform, std::string token)
{
    HubDevice d;
    // Ids come from a counter that only grows, so a device id is never handed out twice while the
    // counter is kept by save() and load().
    d.id = "dev-" + std::to_string(m_nextDevice++);
    d.name = std::move(name);
    d.platform = std::move(platform);
    // An empty token gets "dt_" plus 48 hex digits; otherwise the caller's token is stored as
    // given, with no check that it is unique.
    d.token = token.empty() ? "dt_" + randomHex(24) : std::move(token);
    d.pairedAtMs = nowMs();
    m_devices.push_back(std::move(d));
    save();
    return m_devices.back();
}

HubDevice *HubState::deviceByToken(const std::string &token)
{
    // An empty token never matches, even a device loaded without "device_token". The revoked flag
    // is not checked here.
    for (auto &d : m_devices)
        if (!token.empty() && d.token == token)
            return &d;
    return nullptr;
}

HubDevice *HubState::deviceById(const std::string &id)
{
    for (auto &d : m_devices)
        if (d.id == id)
            return &d;
    return nullptr;
}

ojson HubState::deviceJson(const HubDevice &d, bool withToken)
{
    ojson j = {{"device_id", d.id}, {"name", d.name}, {"platform", d.platform},
               {"revoked", d.revoked}, {"paired_at", d.pairedAtMs}};
    // save() passes true so the file keeps each device's token.
    if (withToken)
        j["device_token"] = d.token;
    return j;
}

HubTrigger &HubState::addTrigger(HubTrigger trigger)
{
    // The counter is not reused after removeTrigger, and substr(4) strips "trg-", so trg-7 gets
    // the default name "Trigger 7".
    trigger.id = "trg-" + std::to_string(m_nextTrigger++);
    // The token is the whole credential of a trigger URL; hex keeps the URL free of escapes.
    trigger.token = "tt_" + randomHex(20);
    if (trigger.name.empty())
        trigger.name = "Trigger " + trigger.id.substr(4);
    trigger.createdAtMs = nowMs();
    m_triggers.push_back(std::move(trigger));
    save();
    return m_triggers.back();
}

bool HubState::removeTrigger(const std::string &id)
{
    // Removes every trigger with that id and saves even when none matched; the result says whether
    // any was removed.
    const auto removed = std::erase_if(m_triggers, [&](const HubTrigger &t) { return t.id == id; });
    save();
    return removed > 0;
}

HubTrigger *HubState::triggerByToken(const std::string &token)
{
    for (auto &t : m_triggers)
        if (!token.empty() && t.token == token)
            return &t;
    return nullptr;
}

ojson HubState::triggerJson(const HubTrigger &t)
{
    // These keys are the ones load() reads back for each trigger.
    return {{"id", t.id},           {"token", t.token},
            {"name", t.name},       {"chime", t.chime},
            {"title", t.title},     {"body", t.body},
            {"cooldown_ms", t.cooldownMs}, {"rate_limit", t.rateLimit},
            {"rate_limit_error", t.rateLimitError}, {"created_at", t.createdAtMs}};
}

void HubState::setChimes(ojson array)
{
    // Anything that is not an array becomes an empty array, so after this call chimes() is always
    // an array.
    m_chimes = array.is_array() ? std::move(array) : ojson::array();
    save();
}

int HubState::chimeVersion(const std::string &slug) const
{
    // The first object whose slug matches and whose version is an integer wins. 0 means there is
    // no such chime or no integer version.
    for (const auto &c : m_chimes)
        if (c.is_object() && c.value("slug", ojson()) == slug && c.contains("version")
            && c["version"].is_number_integer())
            return c["version"].get<int>();
    return 0;
}

ojson HubState::upsertChime(ojson chime)
{
    // A chime without a slug is handled under the empty slug.
    const std::string slug = chime.value("slug", std::string());
    const int previous = chimeVersion(slug);
    // Only when the caller gives no version: the new version is the stored one plus one, so a new
    // slug gets 1 and a slug at version 3 gets 4. It goes right after "name", or after "slug" when
    // there is no name.
    if (!chime.contains("version")) {
        // Keep the usual member order: slug, name, version, spec.
        const char *after = chime.contains("name") ? "name" : "slug";
        ojson ordered = ojson::object();
        for (const auto &[k, v] : chime.items()) {
            ordered[k] = v;
            if (k == after)
                ordered["version"] = previous + 1;
        }
        chime = std::move(ordered);
    }
    for (auto &c : m_chimes) {
        // Replaces only the first chime with that slug; a chime that is not yet stored is appended
        // instead.
        if (c.is_object() && c.value("slug", ojson()) == slug) {
            c = chime;
            save();
            return chime;
        }
    }
    m_chimes.push_back(chime);
    save();
    return chime;
}

bool HubState::removeChime(const std::string &slug)
{
    const auto before = m_chimes.size();
    ojson kept = ojson::array();
    // Rebuilds the array without every object carrying the slug, so duplicates go too; the size
    // comparison tells whether anything was removed.
    for (auto &c : m_chimes)
        if (!(c.is_object() && c.value("slug", ojson()) == slug))
            kept.push_back(c);
    m_chimes = std::move(kept);
    save();
    return m_chimes.size() != before;
}

ojson HubState::addEvent(const ojson &req)
{
    // A member the request sets to null is left out of the frame, so a device's defaults can be
    // exercised; any other value is passed on as given, wrong JSON types included.
    auto pick = [&](const char *key, const ojson &fallback, bool includeByDefault) -> std::optional<ojson> {
        // A key present with a value is used as given, and a key present as null is omitted. An
        // absent key takes the fallback only when includeByDefault is set, so absent title, body,
        // vars and source_name are left out.
        if (req.contains(key))
            return req[key].is_null() ? std::nullopt : std::optional<ojson>(req[key]);
        return includeByDefault ? std::optional<ojson>(fallback) : std::nullopt;
    };

    // An integer seq in the request is used as is, even one at or below the cursor. Otherwise the
    // next one follows the cursor: with cursor 41 the frame gets 42.
    const qint64 seq = req.contains("seq") && req["seq"].is_number_integer()
                           ? req["seq"].get<qint64>()
                           : m_cursor + 1;
    // A chime that is not a string falls back to "default", both for the version lookup and as the
    // fallback value.
    const std::string chime = req.value("chime", ojson("default")).is_string()
                                  ? req.value("chime", std::string("default"))
                                  : std::string("default");
    const int version = chimeVersion(chime);

    ojson ev = {{"t", "ring"}};
    // A request id is copied as any JSON value; without one a random "evt-" id with 12 hex digits
    // is made.
    ev["id"] = req.contains("id") ? req["id"] : ojson("evt-" + randomHex(6));
    if (auto v = pick("chime", chime, true)) ev["chime"] = *v;
    // An unknown slug gets version 1 rather than chimeVersion's 0.
    if (auto v = pick("chime_version", version > 0 ? version : 1, true)) ev["chime_version"] = *v;
    for (const char *key : {"title", "body", "vars"})
        if (auto v = pick(key, nullptr, false)) ev[key] = *v;
    if (auto v = pick("at", nowMs(), true)) ev["at"] = *v;
    if (auto v = pick("ttl", 300, true)) ev["ttl"] = *v;
    if (auto v = pick("source", "devhub", true)) ev["source"] = *v;
    if (auto v = pick("source_name", nullptr, false)) ev["source_name"] = *v;
    // seq is set after the picks, so a request cannot null it out, but the extra members copied
    // next can overwrite it, like any other member, t and id included.
    ev["seq"] = seq;
    if (req.contains("extra") && req["extra"].is_object())
        for (const auto &[k, v] : req["extra"].items())
            ev[k] = v;

    // The cursor only moves forward, so an explicit lower seq leaves it where it is.
    m_cursor = std::max(m_cursor, seq);
    m_events.push_back(ev);
    save();
    return ev;
}

void HubState::clearEvents()
{
    m_events.clear();
    save();
}

void HubState::addReceipt(ojson receipt)
{
    m_receipts.push_back(std::move(receipt));
    save();
}

void HubState::clearReceipts()
{
    m_receipts.clear();
    save();
}

bool HubState::load(QString *error)
{
    // With no path there is nothing to read, and the empty state counts as loaded.
    if (m_path.isEmpty())
        return true;
    QFile f(m_path);
    if (!f.exists())
        return true; // first run: start fresh, the first change creates the file
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    // Parsing without exceptions yields a discarded value on bad JSON, which fails the object
    // check and is reported as not a JSON object.
    const ojson j = ojson::parse(f.readAll().toStdString(), nullptr, false);
    if (!j.is_object()) {
        *error = QStringLiteral("%1 is not a JSON object").arg(m_path);
        return false;
    }
    // value() throws when a member has the wrong JSON type. The message is returned, but members
    // assigned before the throw keep their new values.
    try {
        m_cursor = j.value("cursor", 0LL);
        if (j.contains("chimes"))
            m_chimes = j["chimes"];
        m_devices.clear();
        for (const auto &d : j.value("devices", ojson::array())) {
            HubDevice dev;
            dev.id = d.value("device_id", std::string());
            dev.name = d.value("name", std::string());
            dev.platform = d.value("platform", std::string());
            dev.token = d.value("device_token", std::string());
            dev.revoked = d.value("revoked", false);
            dev.pairedAtMs = d.value("paired_at", 0LL);
            m_devices.push_back(dev);
        }
        // Without next_device the counter restarts after the count of loaded devices: three
        // devices give 4.
        m_nextDevice = j.value("next_device", int(m_devices.size()) + 1);
        m_codes.clear();
        for (const auto &c : j.value("codes", ojson::array()))
            m_codes.push_back({c.value("code", std::string()), c.value("reusable", false),
                               c.value("token", std::string())});
        m_triggers.clear();
        for (const auto &t : j.value("triggers", ojson::array())) {
            HubTrigger trigger;
            trigger.id = t.value("id", std::string());
            trigger.token = t.value("token", std::string());
            trigger.name = t.value("name", std::string());
            trigger.chime = t.value("chime", std::string());
            trigger.title = t.value("title", std::string());
            trigger.body = t.value("body", std::string());
            trigger.cooldownMs = t.value("cooldown_ms", 0LL);
            trigger.rateLimit = t.value("rate_limit", 0);
            // A missing message keeps the struct's default text.
            trigger.rateLimitError = t.value("rate_limit_error", trigger.rateLimitError);
            trigger.createdAtMs = t.value("created_at", 0LL);
            m_triggers.push_back(trigger);
        }
        // Without next_trigger the counter restarts after the count of loaded triggers, as for
        // devices.
        m_nextTrigger = j.value("next_trigger", int(m_triggers.size()) + 1);
        m_events.clear();
        for (const auto &e : j.value("events", ojson::array()))
            m_events.push_back(e);
        m_receipts.clear();
        for (const auto &r : j.value("receipts", ojson::array()))
            m_receipts.push_back(r);
    } catch (const std::exception &e) {
        *error = QStringLiteral("%1: %2").arg(m_path, QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

void HubState::save() const
{
    // Without a path the state lives only in memory.
    if (m_path.isEmpty())
        return;
    ojson j;
    j["cursor"] = m_cursor;
    j["next_device"] = m_nextDevice;
    j["devices"] = ojson::array();
    for (const auto &d : m_devices)
        j["devices"].push_back(deviceJson(d, true));
    j["codes"] = ojson::array();
    for (const auto &c : m_codes) {
        ojson code = {{"code", c.code}, {"reusable", c.reusable}};
        if (!c.presetToken.empty())
            code["token"] = c.presetToken;
        j["codes"].push_back(code);
    }
    j["next_trigger"] = m_nextTrigger;
    j["triggers"] = ojson::array();
    for (const auto &t : m_triggers)
        j["triggers"].push_back(triggerJson(t));
    j["chimes"] = m_chimes;
    j["events"] = m_events;
    j["receipts"] = m_receipts;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so an
    // interrupted write leaves the previous file whole. A failed open returns without any report.
    QSaveFile f(m_path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    // It holds every token: its owner alone may read it, from the first byte written.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Two-space indent; invalid UTF-8 in strings is replaced rather than making dump throw.
    f.write(QByteArray::fromStdString(j.dump(2, ' ', false, ojson::error_handler_t::replace)));
    f.commit();
}
