/*
 * Keeps two receipt collections together with their stored JSON text. The ledger is keyed by id
 * and mirrored in sequence order; the outbox is keyed by an ever-growing revision, with an
 * id-to-revision index. Each receipt is serialised once into a Kept, and each list's text is
 * patched in place when an entry is appended at the end or dropped from the front, and rebuilt
 * from the Kept strings after any other change. record feeds both collections, confirm and prune
 * remove from them, and decode replays the stored outbox through record.
 */
#include "models/delivery.h"

#include <algorithm>

using namespace json_util;

namespace {

// Ledger entries carry seq and outbox entries do not; reason and at are written only when present.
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

template <typename Range, typename Get>
std::string encodeList(const Range &range, Get get)
{
    // Reserves the bytes up front: two brackets plus each entry and one comma each, one more than
    // needed, so entries of 1 and 2 bytes reserve 7 bytes for the 6-byte "[a,bc]".
    std::size_t size = 2;
    for (const auto &entry : range)
        size += get(entry).size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    bool first = true;
    for (const auto &entry : range) {
        if (!first)
            out += ',';
        first = false;
        out += get(entry);
    }
    out += ']';
    return out;
}

// Lenient: an entry without an id or an outcome is left out; a member of another type is
// dropped.
std::optional<Receipt> fromJson(const Json &j)
{
    if (!j.is_object())
        return std::nullopt;
    const Json *id = member(j, "id");
    const Json *outcome = member(j, "outcome");
    // Both id and outcome must be non-empty strings; at and seq count only as integers, and a
    // negative seq becomes 0.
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

// Made once per state: a burst rewrites thousands of entries on every store write, and building
// their documents each time cost more than the write.
Delivery::Kept::Kept(Receipt r, bool withSeq)
    : receipt(std::move(r))
    , json(toJson(receipt, withSeq).dump(-1, ' ', false, Json::error_handler_t::replace))
{
}

Delivery::Delivery(const Delivery &other)
    : m_handled(other.m_handled)
    , m_outbox(other.m_outbox)
    , m_revisionOf(other.m_revisionOf)
    , m_nextRevision(other.m_nextRevision)
{
    // m_bySeq is rebuilt so its pointers go into this copy's own ledger; the ListText members
    // start empty, so both texts are rebuilt on first use.
    for (auto &[id, kept] : m_handled)
        m_bySeq.emplace(std::pair(kept.receipt.seq, id), &kept);
}

Delivery &Delivery::operator=(const Delivery &other)
{
    if (this != &other)
        *this = Delivery(other);
    return *this;
}

Delivery Delivery::decode(const std::optional<QString> &handledText, const std::optional<QString> &outboxText)
{
    Delivery d;
    for (Receipt &r : decodeList(handledText)) {
        // Ledger entries without a known sequence number are skipped, and overflow beyond
        // maxHandled drops the lowest numbers first.
        if (r.seq > 0)
            d._putHandled(std::move(r));
    }
    while (d.m_handled.size() > maxHandled)
        d._dropLowest();
    // Outbox entries are replayed through record, so they get fresh revisions from 1 in stored
    // order; having no seq, one whose id is not in the ledger is only queued.
    for (Receipt &r : decodeList(outboxText))
        d.record(std::move(r));
    return d;
}

void Delivery::ListText::appended(const std::string &entry, std::size_t count)
{
    if (!known())
        return;
    // Replaces the closing bracket: with count 1 the list was "[]" and becomes "[b]"; with count 2
    // "[a]" becomes "[a,b]".
    m_text.pop_back(); // the closing bracket
    if (count > 1)
        m_text += ',';
    m_text += entry;
    m_text += ']';
}

void Delivery::ListText::firstDropped(const std::string &entry, std::size_t count)
{
    // "[a,b]" loses "a," and "[a]" loses "a".
    if (known())
        m_cut += entry.size() + (count > 0 ? 1 : 0);
}

const std::string &Delivery::ListText::text()
{
    // Dropped entries sit right after the bracket in drop order, so one cut covers them all:
    // dropping a and b from "[a,b,c]" sets the cut to 4 and leaves "[c]".
    m_text.erase(1, m_cut);
    m_cut = 0;
    return m_text;
}

std::string Delivery::encodeHandled() const
{
    if (!m_handledText.known())
        m_handledText.made(encodeList(m_bySeq, [](const auto &entry) -> const std::string & { return entry.second->json; }));
    return m_handledText.text();
}

std::string Delivery::encodeOutbox() const
{
    if (!m_outboxText.known())
        m_outboxText.made(encodeList(m_outbox, [](const auto &entry) -> const std::string & { return entry.second.json; }));
    return m_outboxText.text();
}

std::optional<Receipt> Delivery::handled(const QString &id) const
{
    const auto it = m_handled.find(id);
    if (it == m_handled.end())
        return std::nullopt;
    return it->second.receipt;
}

std::vector<Delivery::Queued> Delivery::outbox(quint64 after) const
{
    std::vector<Queued> out;
    for (auto it = m_outbox.upper_bound(after); it != m_outbox.end(); ++it)
        out.push_back(Queued{it->first, it->second.receipt});
    return out;
}

bool Delivery::record(Receipt receipt)
{
    bool changed = false;
    const auto known = m_handled.find(receipt.id);
    if (known != m_handled.end()) {
        // The ledger keeps where the event stood in the hub's order.
        receipt.seq = known->second.receipt.seq;
        // An unchanged state leaves the ledger alone; a changed one sits mid-list, so the ledger
        // text is rebuilt.
        if (!known->second.receipt.sameState(receipt)) {
            known->second = Kept(receipt, true);
            m_handledText.forget();
            changed = true;
        }
    } else if (receipt.seq > 0) {
        // Only an unknown event with a known seq enters the ledger; with seq 0 it is only queued
        // below.
        _putHandled(receipt);
        while (m_handled.size() > maxHandled)
            _dropLowest();
        changed = true;
    }

    const auto queued = m_revisionOf.find(receipt.id);
    if (queued != m_revisionOf.end()) {
        // A duplicate of the queued state returns false only when the ledger also stayed the same;
        // otherwise the old entry is dropped and the receipt requeued at the end.
        if (m_outbox.at(queued->second).receipt.sameState(receipt) && !changed)
            return false;
        _dropQueued(queued);
    }
    const quint64 revision = m_nextRevision++;
    m_revisionOf.emplace(receipt.id, revision);
    // Revisions only grow, so the new entry is always last and the outbox text can be patched by
    // appending.
    const Kept &kept = m_outbox.emplace_hint(m_outbox.end(), revision, Kept(std::move(receipt), false))->second;
    m_outboxText.appended(kept.json, m_outbox.size());
    while (m_outbox.size() > maxOutbox)
        _dropQueued(m_revisionOf.find(m_outbox.begin()->second.receipt.id));
    return true;
}

bool Delivery::confirm(const std::vector<std::pair<QString, quint64>> &sent)
{
    bool changed = false;
    for (const auto &[id, revision] : sent) {
        const auto queued = m_revisionOf.find(id);
        // A confirmation for an older revision is ignored, so a state recorded after sending stays
        // queued.
        if (queued == m_revisionOf.end() || queued->second != revision)
            continue;
        _dropQueued(queued);
        changed = true;
    }
    return changed;
}

bool Delivery::prune(qint64 cursor, std::size_t most)
{
    bool changed = false;
    for (; most > 0 && passedBy(cursor); --most) {
        _dropLowest();
        changed = true;
    }
    return changed;
}

void Delivery::_putHandled(Receipt receipt)
{
    _dropHandled(receipt.id);
    const QString id = receipt.id;
    const qint64 seq = receipt.seq;
    Kept &kept = m_handled.try_emplace(id, std::move(receipt), true).first->second;
    const auto at = m_bySeq.emplace(std::pair(seq, id), &kept).first;
    // Only an entry that sorts last can be appended to the text: holding seqs 5 and 7, adding 9
    // patches it while adding 6 forces a rebuild.
    if (std::next(at) == m_bySeq.end())
        m_handledText.appended(kept.json, m_bySeq.size());
    else
        m_handledText.forget();
}

void Delivery::_dropHandled(const QString &id)
{
    const auto it = m_handled.find(id);
    if (it == m_handled.end())
        return;
    const std::pair key(it->second.receipt.seq, id);
    // The lowest entry goes through _dropLowest so the text can still be cut rather than rebuilt.
    if (m_bySeq.begin()->first == key) {
        _dropLowest();
        return;
    }
    m_handledText.forget();
    m_bySeq.erase(key);
    m_handled.erase(it);
}

void Delivery::_dropLowest()
{
    const auto lowest = m_bySeq.begin();
    // The ledger entry is erased before the order entry because the id used as its key lives in
    // the order entry's node.
    m_handledText.firstDropped(lowest->second->json, m_bySeq.size() - 1);
    m_handled.erase(lowest->first.second);
    m_bySeq.erase(lowest);
}

void Delivery::_dropQueued(std::unordered_map<QString, quint64>::iterator queued)
{
    const auto it = m_outbox.find(queued->second);
    // Only the oldest entry can be cut from the outbox text; removing any other makes it be
    // rebuilt.
    if (it == m_outbox.begin())
        m_outboxText.firstDropped(it->second.json, m_outbox.size() - 1);
    else
        m_outboxText.forget();
    m_outbox.erase(it);
    m_revisionOf.erase(queued);
}
