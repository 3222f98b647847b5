#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "models/alert_record.h"
#include "models/chime_spec.h"
#include "models/delivery.h"
#include "models/device_settings.h"
#include "models/sender.h"

class Clock;
class PreferenceFile;
class SecretStore;
struct HistoryBatch;
struct HistoryOp;
struct StoreCore;

// The device's persistent state. Every Store of a process is a handle on one shared in-memory
// view: getters are synchronous and see every write at once; writes persist asynchronously.
class Store {
public:
    using Json = nlohmann::ordered_json;

    static const QString defaultBaseUrl;
    static const QString keyPrefix;

    // Binds a handle to the process's store; the first call loads it. A failed load is passed
    // on and the next call tries again.
    static QCoro::Task<Store> open();
    // Chooses where the process's store lives; call before the first open(). Without it the
    // desktop preference file and the system keychain are used.
    static void configure(std::shared_ptr<PreferenceFile> file, std::shared_ptr<SecretStore> secrets);
    // Drops the shared view (tests start each case from the files).
    static void resetProcessStore();
    // Waits, at most withinMs, until every write made so far is in the file; false when some
    // were still under way then. For a program about to end.
    static QCoro::Task<bool> settle(Clock &clock, qint64 withinMs);

    QCoro::Task<> reload();

    QString baseUrl() const;
    QCoro::Task<> setBaseUrl(QString address);

    std::optional<QString> deviceToken() const;
    bool isPaired() const;
    std::optional<QString> deviceId() const;
    QString deviceName() const;
    QCoro::Task<> savePairing(QString deviceId, QString deviceName, QString deviceToken);
    QCoro::Task<> clearPairing();
    QCoro::Task<> adoptDeviceName(QString name);

    DeviceSettings settings() const;
    QCoro::Task<> saveSettings(DeviceSettings settings);

    qint64 cursor() const;
    QCoro::Task<> setCursor(qint64 cursor);

    std::optional<QString> serviceGeneration() const;
    QCoro::Task<> setServiceGeneration();
    QCoro::Task<> setDndBypassReady(bool ready);

    std::vector<AlertRecord> recentAlerts() const;
    // The history's record of one alert; cheap enough to ask for every ring.
    std::optional<AlertRecord> findAlert(const QString &id) const;
    // With a receipt, the ledger and the outbox take it in the same file write as the record.
    QCoro::Task<> addAlert(AlertRecord record, std::optional<Receipt> receipt = std::nullopt);
    // With withReceipt, a "dismissed" / "acknowledged" receipt at `at` goes to the ledger and the
    // outbox in the same write, whether or not the history still has the alert.
    QCoro::Task<> markAlertDismissed(QString id, QDateTime at, bool withReceipt = false);
    QCoro::Task<bool> markAlertAcknowledged(QString id, QDateTime at, bool withReceipt = false);
    QCoro::Task<> clearAlerts();

    // The delivery ledger and the receipt outbox (models/delivery.h). The cursor passing an
    // event takes it out of the ledger.
    std::optional<Receipt> handledEvent(const QString &id) const;
    qint64 newestHandledSeq() const;
    std::vector<Delivery::Queued> receiptOutbox(quint64 after = 0) const;
    QCoro::Task<> recordReceipt(Receipt receipt);
    // The hub read these (id, revision) receipts.
    QCoro::Task<> confirmReceipts(std::vector<std::pair<QString, quint64>> sent);

    std::map<QString, CachedChime> chimes() const;
    QCoro::Task<> saveChimes(Json chimes);

    // The senders in the order they were added; unreadable entries are left out.
    std::vector<Sender> senders() const;
    // Writes the whole list. Visible to senders() at once, so a read-change-save made without
    // waiting in between cannot lose another one's change.
    QCoro::Task<> saveSenders(std::vector<Sender> senders);

    // The senders list as its stored JSON text; it lives in protected storage only.
    std::optional<QString> sendersText() const;
    QCoro::Task<> saveSendersText(QString json);

private:
    explicit Store(std::shared_ptr<StoreCore> core) : m_core(std::move(core)) {}

    std::optional<QString> _string(const char *key) const;
    QCoro::Task<> _set(std::string key, Json value);
    QCoro::Task<> _remove(std::string key);
    QCoro::Task<bool> _markAlert(QString id, QDateTime at, bool acknowledged, bool withReceipt);
    // Adds the operation to the key's next read-modify-write and waits for it; gives the
    // operation's place in the batch, whose results the caller then reads.
    QCoro::Task<size_t> _join(std::string key, HistoryOp op, std::shared_ptr<HistoryBatch> *joined);

    std::shared_ptr<StoreCore> m_core;
};
