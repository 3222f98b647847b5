// A trigger's answer: the first two bytes are the HTTP status, the rest its body.
#include "fuzz_support.h"
#include "services/sender_client.h"

namespace {

const QString kSecret = QStringLiteral("https://trigger.example/t/s3cr3t-trigger");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::ensureApp();
    static const bool registered = [] {
        diag::addSecret(kSecret);
        return true;
    }();
    (void)registered;
    const int status = (int(data[0]) << 8 | data[1]) % 600;
    const QByteArray body = fuzz::bytes(data + 2, size - 2);

    const SendResult r = SenderClient::decide(status, body);
    FUZZ_CHECK(!r.message.isEmpty());
    FUZZ_CHECK(!r.message.contains(kSecret));
    switch (status) {
    case 200:
    case 201:
    case 202:
        FUZZ_CHECK(r.outcome == SendOutcome::rang || r.outcome == SendOutcome::heldByCooldown);
        break;
    case 404:
        FUZZ_CHECK(r.outcome == SendOutcome::revoked);
        break;
    case 429:
        FUZZ_CHECK(r.outcome == SendOutcome::rateLimited);
        break;
    default:
        FUZZ_CHECK(r.outcome == SendOutcome::refused);
    }
    // A count is only ever one of devices that rang.
    FUZZ_CHECK(!r.delivered || (r.outcome == SendOutcome::rang && *r.delivered >= 0));
    return 0;
}
