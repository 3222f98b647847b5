#include "models/delivery.h"

#include <algorithm>

using namespace json_util;

namespace {

Json toJson(const Receipt &r, bool withSeq)
{
    Json j = Json::object();
    j["id"] = toStd(r.id);
    if (withSeq)
        j["seq"] = r.seq;
    j["outcome"] = toStd(r.outcome);
    if (r.reason)
        j["reason"] = toStd(*r.reason);
    if (r.atMs)
        j["at"] = *r.atMs;
    return j;
}

// Lenient: an entry without an id or an outcome is left out; a member of another type is
// dropped.
std::optional<Receipt> fromJson(const Json &j)
{
    if (!j.is_object())
        return std::nullopt;
    const Json *id = member(j, "id");
    const Json *outcome = member(j, "outcome");
    if (!id || !id->is_string() || !outcome || !outcome->is_string())
        return std::nullopt;
    Receipt r;
    r.id = toQString(id->get_ref<const std::string &>());
    r.outcome = toQString(outcome->get_ref<const std::string &>());
    if (r.id.isEmpty() || r.outcome.isEmpty())
        return std::nullopt;
    if (const Json *reason = member(j, "reason"); reason && reason->is_string())
        r.reason = toQString(reason->get_ref<const std::string &>());
    if (const Json *at = member(j, "at"); at && at->is_number_integer())
        r.atMs = at->get<qint64>();
    if (const Json *seq = member(j, "seq"); seq && seq->is_number_integer())
        r.seq = std::max<qint64>(0, seq->get<qint64>());
    return r;
}

std::vector<Receipt> decodeList(const std::optional<QString> &text)
{
    std::vector<Receipt> out;
    if (!text)
        return out;
    const std::optional<Json> list = parse(*text);
    if (!list || !list->is_array())
        return out;
    for (const Json &entry : *list)
        if (std::optional<Receipt> r = fromJson(entry))
            out.push_back(std::move(*r));
    return out;
}

} // namespace

QString Receipt::frame() const
{
    Json ack = Json::object();
    ack["t"] = "ack";
    ack["id"] = toStd(id);
    ack["outcome"] = toStd(outcome);
    if (reason)
        ack["reason"] = toStd(*reason);
    if (atMs)
        ack["at"] = *atMs;
    return dumpText(ack);
}

Delivery Delivery::decode(const std::optional<QString> &handledText, const std::optional<QString> &outboxText)
{
    Delivery d;
    for (Receipt &r : decodeList(handledText)) {
        if (r.seq <= 0)
            continue;
        d._dropHandled(r.id);
        d.m_bySeq.emplace(r.seq, r.id);
        d.m_handled.emplace(r.id, std::move(r));
    }
    while (d.m_handled.size() > maxHandled)
        d._dropHandled(d.m_bySeq.begin()->second);
    for (Receipt &r : decodeList(outboxText))
        d.record(std::move(r));
    return d;
}

QString Delivery::encodeHandled() const
{
    Json list = Json::array();
    for (const auto &[seq, id] : m_bySeq)
        list.push_back(toJson(m_handled.at(id), true));
    return dumpText(list);
}

QString Delivery::encodeOutbox() const
{
    Json list = Json::array();
    for (const auto &[revision, receipt] : m_outbox)
        list.push_back(toJson(receipt, false));
    return dumpText(list);
}

std::optional<Receipt> Delivery::handled(const QString &id) const
{
    const auto it = m_handled.find(id);
    if (it == m_handled.end())
        return std::nullopt;
    return it->second;
}

std::vector<Delivery::Queued> Delivery::outbox(quint64 after) const
{
    std::vector<Queued> out;
    for (auto it = m_outbox.upper_bound(after); it != m_outbox.end(); ++it)
        out.push_back(Queued{it->first, it->second});
    return out;
}

bool Delivery::record(Receipt receipt)
{
    bool changed = false;
    const auto known = m_handled.find(receipt.id);
    if (known != m_handled.end()) {
        // The ledger keeps where the event stood in the hub's order.
        receipt.seq = known->second.seq;
        if (!known->second.sameState(receipt)) {
            known->second = receipt;
            changed = true;
        }
    } else if (receipt.seq > 0) {
        m_bySeq.emplace(receipt.seq, receipt.id);
        m_handled.emplace(receipt.id, receipt);
        while (m_handled.size() > maxHandled)
            _dropHandled(m_bySeq.begin()->second);
        changed = true;
    }

    const auto queued = m_revisionOf.find(receipt.id);
    if (queued != m_revisionOf.end()) {
        if (m_outbox.at(queued->second).sameState(receipt) && !changed)
            return false;
        m_outbox.erase(queued->second);
        m_revisionOf.erase(queued);
    }
    const quint64 revision = m_nextRevision++;
    m_revisionOf.emplace(receipt.id, revision);
    m_outbox.emplace(revision, std::move(receipt));
    while (m_outbox.size() > maxOutbox) {
        m_revisionOf.erase(m_outbox.begin()->second.id);
        m_outbox.erase(m_outbox.begin());
    }
    return true;
}

bool Delivery::confirm(const std::vector<std::pair<QString, quint64>> &sent)
{
    bool changed = false;
    for (const auto &[id, revision] : sent) {
        const auto queued = m_revisionOf.find(id);
        if (queued == m_revisionOf.end() || queued->second != revision)
            continue;
        m_outbox.erase(revision);
        m_revisionOf.erase(queued);
        changed = true;
    }
    return changed;
}

bool Delivery::prune(qint64 cursor)
{
    bool changed = false;
    while (!m_bySeq.empty() && m_bySeq.begin()->first <= cursor) {
        m_handled.erase(m_bySeq.begin()->second);
        m_bySeq.erase(m_bySeq.begin());
        changed = true;
    }
    return changed;
}

void Delivery::_dropHandled(const QString &id)
{
    const auto it = m_handled.find(id);
    if (it == m_handled.end())
        return;
    m_bySeq.erase({it->second.seq, id});
    m_handled.erase(it);
}
