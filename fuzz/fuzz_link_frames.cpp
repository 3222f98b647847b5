// Text frames from the hub, one per line, through the live link's frame path: what it announces
// and the cursor it stores must be exactly what the frames and the receipts allow, malformed
// ones changing nothing.
#include <algorithm>
#include <limits>
#include <map>

#include "fuzz_support.h"
#include "services/connection.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using namespace json_util;

namespace {

constexpr qint64 kCursorBefore = 40;
const QString kEnd = QStringLiteral("fuzz-end-of-input");

std::optional<qint64> fileCursor(const MemoryPreferenceFile &file)
{
    if (!file.bytes)
        return std::nullopt;
    const Json doc = Json::parse(file.bytes->cbegin(), file.bytes->cend(), nullptr, false);
    FUZZ_CHECK(doc.is_object());
    const auto it = doc.find("vornell.cursor");
    if (it == doc.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    static VirtualClock clock;
    StoreFixture fx;
    fx.file->bytes = QByteArray(R"({"vornell.cursor": 40})");
    Store store = fuzz::finish(Store::open());

    std::vector<RingEvent> rings;
    std::vector<QString> answered;
    std::vector<RingEvent> expectedRings;
    std::vector<QString> expectedAnswered;
    qint64 expectedCursor = kCursorBefore;
    // Nobody receipts here, so the link holds every ring it handed on as unreceipted (a ring
    // with a known id is handed on again, for the core to answer from its ledger, and keeps its
    // first place), and a hello cannot lift the cursor past what was receipted (here: nothing).
    std::map<QString, qint64> unreceipted;
    qint64 newestSeq = 0;
    const auto receiptedUpTo = [&] {
        qint64 upTo = newestSeq;
        for (const auto &[id, seq] : unreceipted)
            upTo = std::min(upTo, seq == std::numeric_limits<qint64>::min() ? seq : seq - 1);
        return upTo;
    };
    {
        OstrelConnection link(store, clock);
        QObject::connect(&link, &OstrelConnection::events, [&](const RingEvent &e) { rings.push_back(e); });
        QObject::connect(&link, &OstrelConnection::answered, [&](const QString &id) { answered.push_back(id); });

        // All frames are queued before any is handled. The link handles them in arrival order,
        // except that one reading as a live ring goes ahead of the frames waiting (behind live
        // rings that went ahead before it); the seqs of those count towards the cursor only once
        // everything they passed has been handled.
        std::vector<std::pair<QString, bool>> order;
        std::size_t ahead = 0;
        for (const QByteArray &line : fuzz::lines(fuzz::bytes(data, size))) {
            const QString text = QString::fromUtf8(line);
            link._onFrame(text);
            const bool live = text.contains(QLatin1String(R"("t":"ring")")) && !text.contains(QLatin1String(R"("replay":true)"));
            if (live && order.size() > ahead)
                order.insert(order.begin() + qsizetype(ahead++), {text, true});
            else
                order.emplace_back(text, false);
        }
        for (const auto &[text, overtook] : order) {
            // What the frame says, read with the model's own rules.
            const Json frame = Json::parse(text.toStdString(), nullptr, false);
            const Json *t = member(frame, "t");
            if (!t || !t->is_string())
                continue;
            const std::string &kind = t->get_ref<const std::string &>();
            try {
                if (kind == "hello") {
                    const qint64 cursor = std::min(strictInt(frame, "cursor", 0), receiptedUpTo());
                    expectedCursor = std::max(expectedCursor, cursor);
                } else if (kind == "ring") {
                    std::optional<RingEvent> e = RingEvent::tryParse(frame, clock);
                    if (e) {
                        unreceipted.try_emplace(e->id, e->seq);
                        if (!overtook)
                            newestSeq = std::max(newestSeq, e->seq);
                        expectedRings.push_back(*e);
                    }
                } else if (kind == "answered") {
                    const Json *id = member(frame, "id");
                    if (id && id->is_string() && !id->get_ref<const std::string &>().empty())
                        expectedAnswered.push_back(toQString(id->get_ref<const std::string &>()));
                }
            } catch (const DecodeError &) {
            }
        }
        // Not a ring, so handled last: its answer means every earlier frame is done.
        link._onFrame(QStringLiteral(R"({"t":"answered","id":"%1"})").arg(kEnd));
        FUZZ_CHECK(fuzz::pumpUntil([&] { return answered.size() == expectedAnswered.size() + 1 && answered.back() == kEnd; }));
        answered.pop_back();
    }

    FUZZ_CHECK(rings == expectedRings);
    FUZZ_CHECK(answered == expectedAnswered);
    // The cursor only moves forward, never past an unreceipted ring, and what the store shows
    // is what reaches the file.
    FUZZ_CHECK(store.cursor() == expectedCursor);
    FUZZ_CHECK(fuzz::pumpUntil([&] { return fileCursor(*fx.file).value_or(kCursorBefore) == expectedCursor; }));
    return 0;
}
