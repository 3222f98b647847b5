// The senders list as protected storage hands it back, and the request each entry would make.
#include <QUrl>

#include "fuzz_support.h"
#include "models/sender.h"
#include "services/sender_client.h"

namespace {

// The form-encoded value the query gives its first "title".
std::optional<QString> titleIn(const QUrl &url)
{
    for (QByteArray piece : url.query(QUrl::FullyEncoded).toLatin1().split('&')) {
        if (piece.startsWith("title="))
            return QUrl::fromPercentEncoding(piece.mid(6).replace('+', ' '));
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));

    const std::vector<Sender> senders = decodeSenders(text);
    FUZZ_CHECK(decodeSenders(encodeSenders(senders)) == senders);
    for (const Sender &s : senders) {
        FUZZ_CHECK(!s.id.isEmpty());
        for (const auto &t : {s.title, s.body})
            FUZZ_CHECK(!t || (!t->isEmpty() && *t == t->trimmed()));
        FUZZ_CHECK(!s.lastSentAt || (s.lastSentAt->isValid() && s.lastSentAt->timeSpec() == Qt::UTC));
        if (Sender::problemWith(s.url))
            continue;
        // Only an https address with a host is ever called, and it keeps its host.
        const QUrl url = SenderClient::requestUrl(s);
        FUZZ_CHECK(url.scheme() == QLatin1String("https"));
        FUZZ_CHECK(url.host() == QUrl(s.url.trimmed()).host());
        if (s.title)
            FUZZ_CHECK(titleIn(url) == *s.title);
    }
    return 0;
}
