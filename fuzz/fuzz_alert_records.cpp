// The stored alert history and dismissal queue, as the store reads them back from the file.
#include "fuzz_support.h"
#include "models/alert_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));

    // Whatever is kept decodes to itself after the next write.
    const std::vector<AlertRecord> records = AlertRecord::decodeList(text);
    const QString encoded = AlertRecord::encodeList(records);
    FUZZ_CHECK(AlertRecord::decodeList(encoded) == records);
    FUZZ_CHECK(AlertRecord::encodeList(AlertRecord::decodeList(encoded)) == encoded);
    for (const AlertRecord &r : records) {
        FUZZ_CHECK(r.at.isValid());
        FUZZ_CHECK(!r.acknowledgedAt || r.acknowledgedAt->isValid());
        FUZZ_CHECK(!r.dismissedAt || r.dismissedAt->isValid());
        // A record waiting for its acknowledgement has none yet.
        FUZZ_CHECK((r.state() == AlertState::waiting) == (r.requiresAck && !r.acknowledgedAt));
        const AlertRecord acknowledged = r._copy(r.at, std::nullopt);
        FUZZ_CHECK(acknowledged.state() == AlertState::acknowledged);
    }

    const std::vector<Json> queue = decodeDismissalQueue(text);
    for (const Json &entry : queue)
        FUZZ_CHECK(entry.is_object());
    const QString queued = encodeDismissalQueue(queue);
    FUZZ_CHECK(decodeDismissalQueue(queued) == queue);
    return 0;
}
