/*
 * Serves trigger URLs, where a GET on /t/ followed by a token rings device links, and manages
 * triggers and their injected faults. onTriggerRequest records every hit in m_triggerHits, lets
 * the first matching fault answer in the trigger's place, and otherwise applies the trigger's
 * per-minute rate limit and cooldown before calling ring. Usage lives in m_triggerUse keyed by
 * trigger id, which triggerJson reads back as the rings count. createTrigger validates and stores
 * new triggers, and triggerFault queues faults for onTriggerRequest to consume.
 */
#include "dev_hub.h"

#include <QUrl>

#include "dev_hub_util.h"

using namespace devhub;

void DevHub::onTriggerRequest(const QHttpServerRequest &request, QHttpServerResponder &&responder)
{
    const QString method = methodName(request.method());
    const QString path = request.url().path();
    // Kept encoded and split before decoding, so an encoded ampersand or equals sign inside a
    // value does not split it.
    const QString query = request.url().query(QUrl::FullyEncoded);
    ojson items = ojson::array();
    std::map<std::string, std::string> lastValue; // a repeated parameter keeps its last value
    for (const QString &part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        // A part with no '=' gives eq -1, and left(-1) returns the whole part as the name with an
        // empty value; "title=Good+morning&flag&title=Hi" records three items and leaves title as
        // "Hi".
        const std::string name = formDecode(part.left(eq));
        const std::string value = eq < 0 ? std::string() : formDecode(part.mid(eq + 1));
        items.push_back(ojson::array({name, value}));
        lastValue[name] = value;
    }
    ojson headers = ojson::array();
    for (const auto &[k, v] : request.headers())
        headers.push_back({k.toStdString(), v.toStdString()});
    ojson hit = {{"method", method.toStdString()}, {"path", path.toStdString()},
                 {"query", query.toStdString()},   {"query_items", items},
                 {"headers", headers},             {"trigger_id", nullptr},
                 {"status", nullptr},              {"outcome", ""},
                 {"received_at", HubState::nowMs()}};

    const QString prefix = QStringLiteral("/t/");
    const bool triggerPath = path.startsWith(prefix);
    const QString token = triggerPath ? path.mid(prefix.size()) : QString();
    // A token holding a slash never matches, so a path with more segments after the token is not
    // found.
    HubTrigger *trigger = token.contains(QLatin1Char('/')) ? nullptr : m_state.triggerByToken(token.toStdString());
    if (trigger)
        hit["trigger_id"] = trigger->id;
    // The path holds the token, which works like a password: the log names the trigger instead.
    const QString who = trigger ? QString::fromStdString(trigger->id) : QStringLiteral("unknown trigger");

    std::optional<TriggerFault> fault;
    for (auto it = m_triggerFaults.begin(); triggerPath && it != m_triggerFaults.end(); ++it) {
        // Faults are searched only on trigger paths; one with no trigger id matches any of them,
        // even an unknown token, and one with an id matches only that trigger.
        if (!it->triggerId.empty() && (!trigger || trigger->id != it->triggerId))
            continue;
        // Copied before a possible erase; a fault whose remaining is 0 or negative is never erased
        // here and applies to every matching request.
        fault = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            m_triggerFaults.erase(it);
        break;
    }
    // A delay fault does not replace the answer: normal handling runs and only its delay is
    // applied at the end.
    if (fault && fault->reply != "delay") {
        // The fault answers in the trigger's place: nothing rings.
        const bool hang = fault->reply == "hang";
        hit["outcome"] = "fault " + fault->reply;
        // A hung hit keeps a null status, since nothing is ever sent.
        if (!hang)
            hit["status"] = fault->status;
        m_triggerHits.push_back(hit);
        log(QStringLiteral("trigger request %1 %2: fault %3").arg(method, who, QString::fromStdString(fault->reply)));
        answer(std::move(responder), fault->status, QByteArray::fromStdString(fault->body),
               QByteArray::fromStdString(fault->contentType), {}, 0, hang, fault->reply == "endless");
        return;
    }

    int status = 200;
    ojson reply;
    std::string outcome;
    if (!trigger) {
        status = 404;
        reply = {{"error", "not found"}};
        outcome = "not found";
    } else if (method != QLatin1String("GET")) {
        status = 405;
        reply = {{"error", "method not allowed"}};
        outcome = "method not allowed";
    } else {
        TriggerUse &use = m_triggerUse[trigger->id];
        const qint64 now = m_monotonic.elapsed();
        // A sliding minute on the monotonic clock: with a limit of 2, admissions at 0 s and 10 s
        // refuse a request at 30 s, while one at 60 s drops the 0 s entry and is admitted.
        while (!use.admitted.empty() && use.admitted.front() <= now - 60000)
            use.admitted.pop_front();
        // A limit of 0 means no limit; refused requests are not recorded, so they do not prolong
        // the window.
        if (trigger->rateLimit > 0 && int(use.admitted.size()) >= trigger->rateLimit) {
            status = 429;
            reply = {{"error", trigger->rateLimitError}};
            outcome = "rate limited";
        } else {
            // Admitted before the cooldown check, so requests suppressed by cooldown still count
            // against the rate limit.
            use.admitted.push_back(now);
            // Cooldown runs from the last actual ring; a negative lastRing is not treated as one.
            if (trigger->cooldownMs > 0 && use.lastRing >= 0 && now - use.lastRing < trigger->cooldownMs) {
                reply = {{"suppressed", "cooldown"}, {"delivered", 0}};
                outcome = "cooldown";
            } else {
                ojson ringRequest = {{"source", "trigger"}, {"source_name", trigger->name}};
                if (!trigger->chime.empty())
                    ringRequest["chime"] = trigger->chime;
                for (const char *key : {"title", "body"}) {
                    // A query value is trimmed; a blank one falls back to the trigger's stored
                    // text, and if both are empty the key is left out of the ring request.
                    const std::string given = trimmed(lastValue.count(key) ? lastValue[key] : std::string());
                    const std::string fallback = key == std::string("title") ? trigger->title : trigger->body;
                    if (!given.empty())
                        ringRequest[key] = given;
                    else if (!fallback.empty())
                        ringRequest[key] = fallback;
                }
                // The request has no count, so ring adds one event and rung holds it under
                // "event".
                const ojson rung = ring(ringRequest);
                use.lastRing = now;
                ++use.rings;
                reply = {{"delivered", rung["delivered"]}};
                hit["event_id"] = rung["event"]["id"];
                outcome = "rang";
            }
        }
    }
    hit["status"] = status;
    hit["outcome"] = outcome;
    m_triggerHits.push_back(hit);
    log(QStringLiteral("trigger request %1 %2: %3 %4")
            .arg(method, who, QString::number(status), QString::fromStdString(outcome)));
    // Only a delay fault can reach here, as every other matched fault has already answered.
    answer(std::move(responder), status, dumpBytes(reply), "application/json", {},
           fault ? fault->delayMs : 0, false);
}

std::pair<int, ojson> DevHub::createTrigger(const ojson &req)
{
    HubTrigger t;
    // An absent key leaves the default and passes; a present non-string fails.
    const auto text = [&](const char *key, std::string &into) {
        if (!req.contains(key))
            return true;
        if (!req[key].is_string())
            return false;
        into = req[key].get<std::string>();
        return true;
    };
    // Accepts only integers of 0 or more, converted to the type of the field they fill.
    const auto count = [&](const char *key, auto &into) {
        if (!req.contains(key))
            return true;
        if (!req[key].is_number_integer() || req[key].get<qint64>() < 0)
            return false;
        into = req[key].get<std::remove_reference_t<decltype(into)>>();
        return true;
    };
    // Text fields are checked first and the first bad key is reported; nothing is stored unless
    // every check passes.
    for (const auto &[key, into] : {std::pair<const char *, std::string *>{"name", &t.name},
                                    {"chime", &t.chime}, {"title", &t.title}, {"body", &t.body},
                                    {"rate_limit_error", &t.rateLimitError}})
        if (!text(key, *into))
            return {400, message(std::string("\"") + key + "\" must be text.")};
    if (!count("cooldown_ms", t.cooldownMs))
        return {400, message("\"cooldown_ms\" must be a whole number of milliseconds, 0 or more.")};
    if (!count("rate_limit", t.rateLimit))
        return {400, message("\"rate_limit\" must be a whole number of requests per minute, 0 or more.")};
    const HubTrigger &stored = m_state.addTrigger(t);
    const ojson j = triggerJson(stored);
    log(QStringLiteral("trigger %1 created").arg(QString::fromStdString(stored.id)));
    return {200, {{"trigger", j}}};
}

ojson DevHub::triggerJson(const HubTrigger &trigger) const
{
    ojson j = HubState::triggerJson(trigger);
    ojson out = ojson::object();
    for (const auto &[k, v] : j.items()) {
        out[k] = v;
        if (k == "token")
            out["url"] = QStringLiteral("https://%1:%2/t/")
                             .arg(m_triggerHost)
                             .arg(triggerPort())
                             .toStdString()
                         + trigger.token;
    }
    const auto use = m_triggerUse.find(trigger.id);
    // Rings are counted in this process only and read 0 until the trigger first rings.
    out["rings"] = use == m_triggerUse.end() ? 0 : use->second.rings;
    return out;
}

std::pair<int, ojson> DevHub::triggerFault(const ojson &req, int count)
{
    TriggerFault f;
    f.reply = req.value("reply", std::string());
    // The reply kind sets default status, body and content type, each of which the request may
    // override below.
    if (f.reply == "not-json") {
        f.status = 200;
        f.body = "Rang, thanks!";
        f.contentType = "text/plain";
    } else if (f.reply == "empty") {
        f.status = 500;
    } else if (f.reply == "status" || f.reply == "hang" || f.reply == "delay" || f.reply == "endless") {
        f.status = 200;
        f.contentType = "application/json";
    } else {
        return {400, message("Unknown trigger fault reply; use not-json, empty, status, hang, delay or endless.")};
    }
    f.status = req.value("status", f.status);
    f.body = req.value("body", f.body);
    f.contentType = req.value("content_type", f.contentType);
    f.triggerId = req.value("trigger_id", std::string());
    f.delayMs = req.value("delay_ms", 0);
    // Checked after the overrides, so a request's own status and delay are what get validated.
    if (f.reply == "delay" && f.delayMs <= 0)
        return {400, message("A delay fault needs \"delay_ms\" above 0.")};
    if (f.status < 100 || f.status > 999)
        return {400, message("\"status\" must be an HTTP status code.")};
    // A positive count expires the fault after that many matches; 0 or negative keeps it for every
    // match.
    f.remaining = count;
    m_triggerFaults.push_back(f);
    return {200, {}};
}
