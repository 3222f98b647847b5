#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "models/json_util.h"

// One receipt state of an event: what this device did with it, as the hub is told.
struct Receipt {
    QString id;
    // "rang", "silent", "suppressed", "acknowledged" or "dismissed".
    QString outcome;
    std::optional<QString> reason{};
    // When the person acknowledged or dismissed it, in milliseconds since the epoch.
    std::optional<qint64> atMs{};
    // The event's sequence number; 0 when it is not known (a dismissal of an older alert).
    qint64 seq = 0;

    // The "ack" frame: "t", "id", "outcome", then "reason" and "at" when given.
    QString frame() const;
    bool sameState(const Receipt &other) const
    {
        return outcome == other.outcome && reason == other.reason && atMs == other.atMs;
    }
    bool operator==(const Receipt &) const = default;
};

// What the device keeps so that an event is rung once and every receipt reaches the hub:
// - the ledger: per event handled above the stored cursor, its latest receipt state. An event in
//   it is never rung, notified or counted again. Entries go once the cursor passes them; beyond
//   maxHandled the lowest sequence numbers go first (by then the cursor has normally passed them).
// - the outbox: the latest receipt per event that the hub has not confirmed, oldest first. A newer
//   state of the same event replaces the older one (never "rang" after "acknowledged"). Beyond
//   maxOutbox the oldest goes.
// Each outbox entry carries a revision, so that a confirmation of what was sent does not take a
// newer state away.
class Delivery {
public:
    static constexpr std::size_t maxHandled = 10000;
    static constexpr std::size_t maxOutbox = 10000;

    Delivery() = default;
    // A copy's order points into its own ledger; its text is made afresh.
    Delivery(const Delivery &other);
    Delivery &operator=(const Delivery &other);
    Delivery(Delivery &&) = default;
    Delivery &operator=(Delivery &&) = default;
    struct Queued {
        quint64 revision = 0;
        Receipt receipt;
    };

    // The stored forms (JSON text of an array each, UTF-8); unreadable text or entries are left out.
    static Delivery decode(const std::optional<QString> &handledText, const std::optional<QString> &outboxText);
    std::string encodeHandled() const;
    std::string encodeOutbox() const;

    std::optional<Receipt> handled(const QString &id) const;
    qint64 newestHandledSeq() const { return m_bySeq.empty() ? 0 : m_bySeq.rbegin()->first.first; }
    std::size_t handledCount() const { return m_handled.size(); }
    // Oldest first; with `after`, only what was queued after that revision.
    std::vector<Queued> outbox(quint64 after = 0) const;
    std::size_t outboxSize() const { return m_outbox.size(); }

    // A receipt state made now: the ledger takes it (keeping the sequence number it knows), and
    // it replaces any earlier state in the outbox. False when nothing changed.
    bool record(Receipt receipt);
    // The hub confirmed these (id, revision): each leaves the outbox unless a newer state took
    // its place meanwhile. False when nothing changed.
    bool confirm(const std::vector<std::pair<QString, quint64>> &sent);
    // The cursor passed these: ledger entries at or below it go, at most `most` of them (the
    // lowest first). False when nothing changed.
    bool prune(qint64 cursor, std::size_t most = std::numeric_limits<std::size_t>::max());
    // Some ledger entry lies at or below the cursor.
    bool passedBy(qint64 cursor) const { return !m_bySeq.empty() && m_bySeq.begin()->first.first <= cursor; }

private:
    // A receipt with its stored form, made once.
    struct Kept {
        Kept(Receipt r, bool withSeq);
        Receipt receipt;
        std::string json;
    };
    void _putHandled(Receipt receipt);
    void _dropHandled(const QString &id);
    void _dropLowest();

    // A list's stored text, kept current through what a burst does to it (an entry after the
    // last, the first let go) and made again after anything else. A burst would otherwise walk
    // ten thousand entries on every store write.
    class ListText {
    public:
        bool known() const { return !m_text.empty(); }
        void forget()
        {
            m_text.clear();
            m_cut = 0;
        }
        void made(std::string text)
        {
            m_text = std::move(text);
            m_cut = 0;
        }
        // `count`: entries in the list after the change.
        void appended(const std::string &entry, std::size_t count);
        void firstDropped(const std::string &entry, std::size_t count);
        const std::string &text();

    private:
        std::string m_text;
        // Bytes after the opening bracket that belong to entries let go: cut once, at the next
        // use, rather than per entry.
        std::size_t m_cut = 0;
    };
    mutable ListText m_handledText;
    mutable ListText m_outboxText;
    void _dropQueued(std::unordered_map<QString, quint64>::iterator queued);

    std::unordered_map<QString, Kept> m_handled;
    // The same entries in the hub's order; the values point into m_handled (its nodes stay put).
    std::map<std::pair<qint64, QString>, Kept *> m_bySeq;
    std::map<quint64, Kept> m_outbox;
    std::unordered_map<QString, quint64> m_revisionOf;
    quint64 m_nextRevision = 1;
};
