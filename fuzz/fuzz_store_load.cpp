// The preference file as the store loads it: any bytes open, an unreadable file is kept aside
// before the first write replaces it, nothing readable is lost by a write, and what was written
// loads back the same.
#include <algorithm>

#include "fuzz_support.h"
#include "store_fixture.h"

namespace {

const std::string kPrefix = "vornell.";

// The file's keys of ours, as the store would keep them.
Json ownKeys(const Json &doc)
{
    Json out = Json::object();
    for (const auto &[key, value] : doc.items())
        if (key.size() > kPrefix.size() && key.compare(0, kPrefix.size(), kPrefix) == 0)
            out[key] = value;
    return out;
}

Json fileJson(const MemoryPreferenceFile &file)
{
    FUZZ_CHECK(file.bytes.has_value());
    const Json doc = Json::parse(file.bytes->cbegin(), file.bytes->cend(), nullptr, false);
    FUZZ_CHECK(doc.is_object());
    return doc;
}

// The delivery keys: an earlier version's dismissal queue moves into the outbox when the store
// opens, so these are compared through the store rather than byte for byte.
Json withoutDelivery(Json doc)
{
    for (const char *key : {"pending_dismissals", "receipt_outbox", "handled_events"})
        doc.erase(kPrefix + key);
    return doc;
}

QStringList outboxFrames(const Store &store)
{
    QStringList frames;
    for (const Delivery::Queued &q : store.receiptOutbox())
        frames << q.receipt.frame();
    return frames;
}

bool sameMembers(const Json &a, const Json &b)
{
    if (a.size() != b.size())
        return false;
    for (const auto &[key, value] : a.items()) {
        const auto it = b.find(key);
        if (it == b.end() || *it != value)
            return false;
    }
    return true;
}

void forgetSecrets(const Store &store)
{
    if (const auto token = store.deviceToken())
        diag::removeSecret(*token);
    if (const auto text = store.sendersText()) {
        const Json list = Json::parse(text->toStdString(), nullptr, false);
        if (list.is_array())
            for (const Json &s : list)
                if (s.is_object() && s.contains("url") && s["url"].is_string())
                    diag::removeSecret(QString::fromStdString(s["url"].get<std::string>()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    const QByteArray input = fuzz::bytes(data, size);
    StoreFixture fx;
    fx.file->bytes = input;
    const Json doc = Json::parse(input.cbegin(), input.cend(), nullptr, false);
    const bool readable = input.trimmed().isEmpty() || (!doc.is_discarded() && doc.is_object());

    Store store = fuzz::finish(Store::open());
    const DeviceSettings settings = store.settings();
    const std::vector<AlertRecord> alerts = store.recentAlerts();
    const auto chimes = store.chimes();
    const std::vector<Sender> senders = store.senders();
    const qint64 cursor = store.cursor();
    const QString baseUrl = store.baseUrl();
    const QString deviceName = store.deviceName();
    const QStringList outbox = outboxFrames(store);

    // What an older build left in the plain file moved into protected storage.
    Json expected = readable && doc.is_object() ? ownKeys(doc) : Json::object();
    for (const char *key : {"device_token", "senders"}) {
        const auto it = expected.find(kPrefix + key);
        if (it == expected.end() || !it->is_string())
            continue;
        FUZZ_CHECK(fx.secrets->entries[QString::fromLatin1(key)] == QString::fromStdString(it->get<std::string>()));
        expected.erase(it);
    }

    // A write keeps every other key and puts an unreadable file aside first, byte for byte.
    fuzz::finish(store.saveSettings(settings));
    if (!readable)
        FUZZ_CHECK(fx.file->keptAside == input);
    expected[kPrefix + "settings"] = settings.toText().toStdString();
    FUZZ_CHECK(sameMembers(withoutDelivery(fileJson(*fx.file)), withoutDelivery(expected)));
    FUZZ_CHECK(outboxFrames(store) == outbox);

    // A history entry goes first, keeps the list short, and drops its older self.
    AlertRecord record;
    record.id = alerts.empty() ? QStringLiteral("fuzz") : alerts.back().id;
    record.at = QDateTime::fromMSecsSinceEpoch(1'767'225'600'000);
    fuzz::finish(store.addAlert(record));
    const std::vector<AlertRecord> after = store.recentAlerts();
    FUZZ_CHECK(!after.empty() && after.front() == record && after.size() <= 50);
    FUZZ_CHECK(std::count_if(after.begin(), after.end(), [&](const AlertRecord &r) { return r.id == record.id; }) == 1);

    // A dismissal's receipt goes to the end of the outbox, the only one for its event, and a
    // confirmation of it takes it out.
    fuzz::finish(store.markAlertDismissed(record.id, record.at, true));
    const std::vector<Delivery::Queued> queued = store.receiptOutbox();
    FUZZ_CHECK(!queued.empty() && queued.back().receipt.id == record.id && queued.back().receipt.outcome == "dismissed");
    FUZZ_CHECK(std::count_if(queued.begin(), queued.end(), [&](const Delivery::Queued &q) { return q.receipt.id == record.id; }) == 1);
    fuzz::finish(store.confirmReceipts({{record.id, queued.back().revision}}));
    QStringList outboxNow = outboxFrames(store);
    FUZZ_CHECK(outboxNow.size() == int(queued.size()) - 1);

    // What is on file now loads back as the store shows it.
    const std::vector<AlertRecord> alertsNow = store.recentAlerts();
    forgetSecrets(store);
    Store::resetProcessStore();
    Store again = fuzz::finish(Store::open());
    FUZZ_CHECK(again.settings() == settings);
    FUZZ_CHECK(again.recentAlerts() == alertsNow);
    FUZZ_CHECK(outboxFrames(again) == outboxNow);
    FUZZ_CHECK(again.chimes() == chimes);
    FUZZ_CHECK(again.senders() == senders);
    FUZZ_CHECK(again.cursor() == cursor);
    FUZZ_CHECK(again.baseUrl() == baseUrl);
    FUZZ_CHECK(again.deviceName() == deviceName);
    FUZZ_CHECK(again.deviceToken() == store.deviceToken());
    forgetSecrets(again);
    return 0;
}
