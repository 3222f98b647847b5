#include "services/store.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <deque>
#include <exception>
#include <limits>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>

#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/preference_file.h"
#include "platform/secret_store.h"
#include "services/background.h"

#ifdef Q_OS_WIN
#include "platform/windows_credential_store.h"
#endif

using Json = Store::Json;

const QString Store::defaultBaseUrl = QStringLiteral("https://hub.vornell.app");
const QString Store::keyPrefix = QStringLiteral("vornell.");

namespace {

std::shared_ptr<SecretStore> platformSecretStore()
{
#ifdef Q_OS_WIN
    return std::make_shared<WindowsCredentialStore>();
#else
    return std::make_shared<KeychainSecretStore>();
#endif
}

constexpr const char *kToken = "device_token";
constexpr const char *kSenders = "senders";
constexpr const char *kRecentAlerts = "recent_alerts";
// Read once, at load: its receipts move into the outbox.
constexpr const char *kPendingDismissals = "pending_dismissals";
constexpr const char *kHandled = "handled_events";
constexpr const char *kOutbox = "receipt_outbox";
constexpr size_t kMaxAlerts = 50;
constexpr size_t kMaxBatchOps = 256;

} // namespace

// Callers waiting for one piece of store work. They resume in arrival order, from the event loop
// and in slices: after a burst each goes on to its receipt, and thousands of them in one go would
// hold the loop for all of that. (One signal connection per waiter would also cost a disconnect
// per waiter, which grows with their number.)
struct StoreWaiters : std::enable_shared_from_this<StoreWaiters> {
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
    size_t resumed = 0;

    struct Awaiter {
        StoreWaiters &work;
        bool await_ready() const noexcept { return work.done; }
        void await_suspend(std::coroutine_handle<> h) { work.waiters.push_back(h); }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{*this}; }

    void finish()
    {
        done = true;
        if (!waiters.empty())
            scheduleResume();
    }

private:
    void scheduleResume()
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self = shared_from_this()]() { self->resumeSlice(); }, Qt::QueuedConnection);
    }
    void resumeSlice()
    {
        constexpr qint64 sliceNs = 1'000'000;
        QElapsedTimer slice;
        slice.start();
        while (resumed < waiters.size()) {
            waiters[resumed++].resume();
            if (resumed < waiters.size() && slice.nsecsElapsed() > sliceNs) {
                scheduleResume();
                return;
            }
        }
    }
};

// One coming file write and the writers waiting for it.
struct PendingFlush : StoreWaiters {};

// One history or queue operation waiting for its key's next read-modify-write.
struct HistoryOp {
    enum Kind { addAlert, markDismissed, markAcknowledged, clearAlerts };
    Kind kind;
    AlertRecord record;
    QString id;
    QDateTime at;
    // Goes to the ledger and the outbox with the history's change.
    std::optional<Receipt> receipt{};
};

// The operations one read-modify-write of a key applies, in arrival order, and their results.
struct HistoryBatch : StoreWaiters {
    std::vector<HistoryOp> ops;
    // Per operation: whether a mark found its record.
    std::vector<bool> found;
};

struct StoreCore : std::enable_shared_from_this<StoreCore> {
    std::shared_ptr<PreferenceFile> file;
    std::shared_ptr<SecretStore> secrets;

    // Keys without the prefix. The token and the senders never live here once moved out.
    Json view = Json::object();
    // Changes made to the view that are not yet on disk (none = removed); a reload keeps them.
    std::map<std::string, std::optional<Json>> dirty;
    std::optional<QString> token;
    std::optional<QString> senders;
    // Bytes of a file that could not be read, kept aside before the first write replaces them.
    std::optional<QByteArray> unreadable;

    AsyncMutex fileLock;
    std::map<std::string, AsyncMutex> keyLocks;
    // The chimes as last decoded, with the text they came from: every ring looks its chime up.
    std::optional<std::string> chimesText;
    std::map<QString, CachedChime> chimesDecoded;
    // The history as last decoded, with its text: every ring looks itself up in it.
    std::optional<std::string> alertsText;
    std::vector<AlertRecord> alertsDecoded;
    const std::vector<AlertRecord> &alerts();
    // Per key, the batch that operations arriving now join; it closes when its turn comes.
    std::map<std::string, std::shared_ptr<HistoryBatch>> openBatches;
    // Decoded once at load and kept here: only this process writes it. Its text is made at the
    // next file write, once however many changes came before it.
    Delivery delivery;
    bool deliveryChanged = false;
    void putDelivery();
    // A cursor that jumps past thousands lets their ledger entries go a slice per event-loop
    // turn, so that no turn holds the loop for long. True when this slice let some go.
    bool prunePassed(qint64 cursor);
    qint64 pruneTo = std::numeric_limits<qint64>::min();
    bool pruneScheduled = false;

    // Writes made in one event-loop turn share one file write (a burst of rings would otherwise
    // rewrite the file once per frame and hold the loop for seconds).
    std::shared_ptr<PendingFlush> pending;
    // The bytes last read or written and what they parse to: a reload that finds them unchanged
    // skips the parse.
    QByteArray lastBytes;
    Json lastParsed = Json::object();

    static Json parse(const std::optional<QByteArray> &bytes, std::optional<QByteArray> &unreadable);
    static QByteArray serialize(const Json &view);
    QCoro::Task<> persist();
    // Holds the core alive until the write is done.
    static QCoro::Task<> flush(std::shared_ptr<StoreCore> self, std::shared_ptr<PendingFlush> batch);
    QCoro::Task<> load();
    QCoro::Task<> reload();
    // Holds the core alive until the batch is written.
    static QCoro::Task<> runBatch(std::shared_ptr<StoreCore> self, std::string key, std::shared_ptr<HistoryBatch> batch);
    // Apply a batch to the view; true when the history or the delivery changed.
    bool applyAlerts(HistoryBatch &batch);
    std::optional<QString> text(const char *key) const;
    // Some write is queued or under way.
    bool busy() const;
};

namespace {

std::shared_ptr<PreferenceFile> g_file;
std::shared_ptr<SecretStore> g_secrets;
std::shared_ptr<StoreCore> g_core;

AsyncMutex &openLock()
{
    static AsyncMutex m;
    return m;
}

void registerSenderSecrets(const QString &text)
{
    const Json list = Json::parse(text.toStdString(), nullptr, false);
    if (!list.is_array())
        return;
    for (const Json &s : list)
        if (s.is_object() && s.contains("url") && s["url"].is_string())
            diag::addSecret(QString::fromStdString(s["url"].get<std::string>()));
}

} // namespace

Json StoreCore::parse(const std::optional<QByteArray> &bytes, std::optional<QByteArray> &unreadable)
{
    unreadable.reset();
    Json view = Json::object();
    if (!bytes || bytes->trimmed().isEmpty())
        return view;
    const Json doc = Json::parse(bytes->cbegin(), bytes->cend(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        unreadable = *bytes;
        return view;
    }
    const std::string prefix = Store::keyPrefix.toStdString();
    for (const auto &[key, value] : doc.items())
        if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0)
            view[key.substr(prefix.size())] = value;
    return view;
}

QByteArray StoreCore::serialize(const Json &view)
{
    Json out = Json::object();
    const std::string prefix = Store::keyPrefix.toStdString();
    for (const auto &[key, value] : view.items())
        out[prefix + key] = value;
    return QByteArray::fromStdString(out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

QCoro::Task<> StoreCore::persist()
{
    std::shared_ptr<PendingFlush> batch = pending;
    if (!batch) {
        batch = std::make_shared<PendingFlush>();
        pending = batch;
        QTimer::singleShot(0, QCoreApplication::instance(), [self = shared_from_this(), batch]() {
            runInBackground(flush(self, batch), QStringLiteral("store: "));
        });
    }
    co_await batch->wait();
    if (batch->error)
        std::rethrow_exception(batch->error);
}

QCoro::Task<> StoreCore::flush(std::shared_ptr<StoreCore> self, std::shared_ptr<PendingFlush> batch)
{
    StoreCore &core = *self;
    auto guard = co_await core.fileLock.lock();
    // Writes from now on wait for the next batch.
    if (core.pending == batch)
        core.pending.reset();
    try {
        if (core.unreadable) {
            co_await core.file->keepAside(*core.unreadable);
            core.unreadable.reset();
        }
        core.putDelivery();
        // The changes this write carries: one made while it is under way stays for the next.
        const auto taken = core.dirty;
        // A copy of a few strings, most of its weight in the ledger's: cheap beside the text.
        auto written = std::make_shared<const Json>(core.view);
        std::function<QByteArray()> make = [written] { return serialize(*written); };
        const QByteArray bytes = co_await core.file->writeMade(std::move(make));
        core.lastBytes = bytes;
        core.lastParsed = *written;
        for (const auto &[key, value] : taken) {
            auto it = core.dirty.find(key);
            if (it != core.dirty.end() && it->second == value)
                core.dirty.erase(it);
        }
    } catch (...) {
        batch->error = std::current_exception();
    }
    batch->finish();
}

QCoro::Task<> StoreCore::reload()
{
    auto guard = co_await fileLock.lock();
    const auto bytes = co_await file->read();
    Json fresh;
    if (bytes && !lastBytes.isEmpty() && *bytes == lastBytes) {
        fresh = lastParsed;
    } else {
        fresh = parse(bytes, unreadable);
        if (!unreadable) {
            lastBytes = bytes.value_or(QByteArray());
            lastParsed = fresh;
        }
    }
    for (const auto &[key, value] : dirty) {
        if (value)
            fresh[key] = *value;
        else
            fresh.erase(key);
    }
    view = std::move(fresh);
}

QCoro::Task<> StoreCore::load()
{
    const std::optional<QByteArray> bytes = co_await file->read();
    view = parse(bytes, unreadable);
    if (!unreadable) {
        lastBytes = bytes.value_or(QByteArray());
        lastParsed = view;
    }

    // Protected storage that cannot be read yet (a keyring still locked at login) fails the
    // open: caching the token as absent would show a paired device the pair screen.
    token = co_await secrets->read(QString::fromLatin1(kToken));
    // Pairing and alarms never wait on the senders: a list that cannot be read (a save cut
    // short by an older version, a damaged entry) is shown as no senders.
    try {
        senders = co_await secrets->read(QString::fromLatin1(kSenders));
    } catch (const std::exception &e) {
        senders.reset();
        diag::line(QStringLiteral("store: the senders list cannot be read; showing none: ") + QString::fromUtf8(e.what()));
    }

    // Values an older build left in the plain file move into protected storage. When that
    // storage cannot be reached they stay where they are: nothing is lost.
    bool moved = false;
    for (const char *key : {kToken, kSenders}) {
        if (!view.contains(key) || !view[key].is_string())
            continue;
        const QString value = QString::fromStdString(view[key].get<std::string>());
        std::optional<QString> &slot = key == kToken ? token : senders;
        slot = value;
        try {
            co_await secrets->write(QString::fromLatin1(key), value);
            view.erase(key);
            dirty[key] = std::nullopt;
            moved = true;
        } catch (const std::exception &e) {
            diag::line(QStringLiteral("store: could not move %1 into protected storage: %2")
                           .arg(QString::fromLatin1(key), QString::fromUtf8(e.what())));
        }
    }
    if (token)
        diag::addSecret(*token);
    if (senders)
        registerSenderSecrets(*senders);

    delivery = Delivery::decode(text(kHandled), text(kOutbox));
    // Dismissal receipts queued by an earlier version go out as the outbox's own.
    if (view.contains(kPendingDismissals)) {
        for (const Json &entry : decodeDismissalQueue(text(kPendingDismissals))) {
            const auto id = entry.find("id");
            if (id == entry.end() || !id->is_string() || id->get_ref<const std::string &>().empty())
                continue;
            Receipt dismissed{QString::fromStdString(id->get<std::string>()), QStringLiteral("dismissed")};
            if (const auto at = entry.find("at"); at != entry.end() && at->is_number_integer())
                dismissed.atMs = at->get<qint64>();
            delivery.record(std::move(dismissed));
        }
        view.erase(kPendingDismissals);
        dirty[kPendingDismissals] = std::nullopt;
        deliveryChanged = true;
        moved = true;
    }
    if (moved)
        co_await persist();
}

bool StoreCore::prunePassed(qint64 cursor)
{
    constexpr std::size_t slice = 1000;
    pruneTo = std::max(pruneTo, cursor);
    const bool changed = delivery.prune(pruneTo, slice);
    if (changed)
        deliveryChanged = true;
    if (delivery.passedBy(pruneTo) && !pruneScheduled) {
        pruneScheduled = true;
        QTimer::singleShot(0, QCoreApplication::instance(), [self = shared_from_this()]() {
            self->pruneScheduled = false;
            if (self->prunePassed(self->pruneTo))
                runInBackground(self->persist(), QStringLiteral("store: "));
        });
    }
    return changed;
}

void StoreCore::putDelivery()
{
    if (!deliveryChanged)
        return;
    deliveryChanged = false;
    std::pair<const char *, std::optional<std::string>> texts[] = {
        {kHandled, delivery.handledCount() ? std::optional(delivery.encodeHandled()) : std::nullopt},
        {kOutbox, delivery.outboxSize() ? std::optional(delivery.encodeOutbox()) : std::nullopt},
    };
    for (auto &[key, value] : texts) {
        if (!value) {
            view.erase(key);
            dirty[key] = std::nullopt;
        } else {
            Json text = std::move(*value);
            view[key] = text;
            dirty[key] = std::move(text);
        }
    }
}

void Store::configure(std::shared_ptr<PreferenceFile> file, std::shared_ptr<SecretStore> secrets)
{
    g_file = std::move(file);
    g_secrets = std::move(secrets);
}

void Store::resetProcessStore()
{
    g_core.reset();
}

bool StoreCore::busy() const
{
    if (pending || pruneScheduled || !openBatches.empty() || fileLock.isLocked())
        return true;
    return std::any_of(keyLocks.begin(), keyLocks.end(), [](const auto &lock) { return lock.second.isLocked(); });
}

QCoro::Task<bool> Store::settle(Clock &clock, qint64 withinMs)
{
    const qint64 deadline = clock.nowMs() + withinMs;
    for (;;) {
        const std::shared_ptr<StoreCore> core = g_core;
        if (!core || !core->busy())
            co_return true;
        if (clock.nowMs() >= deadline)
            co_return false;
        co_await clock.sleep(10);
    }
}

QCoro::Task<Store> Store::open()
{
    auto guard = co_await openLock().lock();
    if (!g_core) {
        auto core = std::make_shared<StoreCore>();
        core->file = g_file ? g_file : std::make_shared<JsonPreferenceFile>(JsonPreferenceFile::defaultPath());
        core->secrets = g_secrets ? g_secrets : platformSecretStore();
        co_await core->load();
        g_core = core;
    }
    co_return Store(g_core);
}

QCoro::Task<> Store::reload()
{
    const std::shared_ptr<StoreCore> core = m_core;
    co_await core->reload();
}

std::optional<QString> Store::_string(const char *key) const
{
    const Json &view = m_core->view;
    auto it = view.find(key);
    if (it == view.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QCoro::Task<> Store::_set(std::string key, Json value)
{
    const std::shared_ptr<StoreCore> core = m_core;
    core->view[key] = value;
    core->dirty[key] = std::move(value);
    co_await core->persist();
}

QCoro::Task<> Store::_remove(std::string key)
{
    const std::shared_ptr<StoreCore> core = m_core;
    core->view.erase(key);
    core->dirty[key] = std::nullopt;
    co_await core->persist();
}

QString Store::baseUrl() const
{
    return _string("base_url").value_or(defaultBaseUrl);
}

QCoro::Task<> Store::setBaseUrl(QString address)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    QString value = address.trimmed();
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    co_await self._set("base_url", value.toStdString());
}

std::optional<QString> Store::deviceToken() const
{
    return m_core->token;
}

bool Store::isPaired() const
{
    return m_core->token && !m_core->token->isEmpty();
}

std::optional<QString> Store::deviceId() const
{
    return _string("device_id");
}

QString Store::deviceName() const
{
    return _string("device_name").value_or(QStringLiteral("device"));
}

QCoro::Task<> Store::savePairing(QString deviceId, QString deviceName, QString deviceToken)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    // The token goes last: a process killed part-way leaves no token without its device,
    // and a start then shows the pair screen instead of half a pairing.
    const std::optional<QString> previousId = self._string("device_id");
    const std::optional<QString> previousName = self._string("device_name");
    co_await self._set("device_id", deviceId.toStdString());
    co_await self._set("device_name", deviceName.toStdString());
    // The token is visible at once, but only kept if protected storage accepted it.
    const std::optional<QString> previous = self.m_core->token;
    diag::addSecret(deviceToken);
    self.m_core->token = deviceToken;
    std::exception_ptr failure;
    try {
        co_await self.m_core->secrets->write(QString::fromLatin1(kToken), deviceToken);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self.m_core->token = previous;
        if (previousId)
            co_await self._set("device_id", previousId->toStdString());
        else
            co_await self._remove("device_id");
        if (previousName)
            co_await self._set("device_name", previousName->toStdString());
        else
            co_await self._remove("device_name");
        std::rethrow_exception(failure);
    }
    if (self.m_core->view.contains(kToken))
        co_await self._remove(kToken);
}

QCoro::Task<> Store::clearPairing()
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    std::exception_ptr failure;
    self.m_core->token.reset();
    try {
        co_await self.m_core->secrets->remove(QString::fromLatin1(kToken));
    } catch (...) {
        // Finish clearing the rest; the caller still learns the secret may remain.
        failure = std::current_exception();
    }
    if (self.m_core->view.contains(kToken))
        co_await self._remove(kToken);
    co_await self._remove("device_id");
    co_await self._remove("device_name");
    co_await self._remove("chimes");
    co_await self._remove("cursor");
    {
        auto guard = co_await self.m_core->keyLocks[kRecentAlerts].lock();
        co_await self._remove(kRecentAlerts);
    }
    // What the ledger and the outbox hold belongs to the pairing that goes.
    self.m_core->delivery = Delivery{};
    self.m_core->deliveryChanged = true;
    co_await self.m_core->persist();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> Store::adoptDeviceName(QString name)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    QString value = name.trimmed().left(60);
    // A cut through a surrogate pair would store half a character, which never matches again.
    if (!value.isEmpty() && value.back().isHighSurrogate())
        value.chop(1);
    if (value.isEmpty() || self._string("device_name") == value)
        co_return;
    co_await self._set("device_name", value.toStdString());
}

DeviceSettings Store::settings() const
{
    return DeviceSettings::fromText(_string("settings"));
}

QCoro::Task<> Store::saveSettings(DeviceSettings settings)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    co_await self._set("settings", settings.toText().toStdString());
}

qint64 Store::cursor() const
{
    const Json &view = m_core->view;
    auto it = view.find("cursor");
    if (it == view.end() || !it->is_number())
        return 0;
    if (it->is_number_unsigned())
        return qint64(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<qint64>::max()));
    if (it->is_number_integer())
        return it->get<qint64>();
    const double d = it->get<double>();
    if (!std::isfinite(d))
        return 0;
    return qint64(std::clamp(std::trunc(d), -9.0e18, 9.0e18));
}

QCoro::Task<> Store::setCursor(qint64 cursor)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    if (cursor <= self.cursor())
        co_return;
    // The hub replays nothing at or below the cursor: the ledger lets those events go, the first
    // of them in the same write.
    self.m_core->prunePassed(cursor);
    co_await self._set("cursor", cursor);
}

std::optional<QString> Store::serviceGeneration() const
{
    return _string("service_generation");
}

QCoro::Task<> Store::setServiceGeneration()
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    co_await self._set("service_generation", "dev-unversioned");
}

QCoro::Task<> Store::setDndBypassReady(bool ready)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    co_await self._set("dnd_bypass_ready", ready);
}

const std::vector<AlertRecord> &StoreCore::alerts()
{
    const auto it = view.find(kRecentAlerts);
    if (it == view.end() || !it->is_string()) {
        alertsText.reset();
        alertsDecoded.clear();
        return alertsDecoded;
    }
    const std::string &value = it->get_ref<const std::string &>();
    if (alertsText != value) {
        alertsDecoded = AlertRecord::decodeList(QString::fromStdString(value));
        alertsText = value;
    }
    return alertsDecoded;
}

std::vector<AlertRecord> Store::recentAlerts() const
{
    return m_core->alerts();
}

std::optional<AlertRecord> Store::findAlert(const QString &id) const
{
    for (const AlertRecord &record : m_core->alerts())
        if (record.id == id)
            return record;
    return std::nullopt;
}

QCoro::Task<size_t> Store::_join(std::string key, HistoryOp op, std::shared_ptr<HistoryBatch> *joined)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    const std::shared_ptr<StoreCore> core = self.m_core;
    std::shared_ptr<HistoryBatch> &open = core->openBatches[key];
    // A full batch stays queued and a new one opens: one read-modify-write of thousands of
    // operations would hold the event loop longer than a frame of the alarm card.
    const bool first = !open || open->ops.size() >= kMaxBatchOps;
    if (first)
        open = std::make_shared<HistoryBatch>();
    const std::shared_ptr<HistoryBatch> batch = open;
    const size_t index = batch->ops.size();
    batch->ops.push_back(std::move(op));
    *joined = batch;
    if (first)
        runInBackground(StoreCore::runBatch(core, key, batch), QStringLiteral("store: "));
    co_await batch->wait();
    if (batch->error)
        std::rethrow_exception(batch->error);
    co_return index;
}

QCoro::Task<> StoreCore::runBatch(std::shared_ptr<StoreCore> self, std::string key, std::shared_ptr<HistoryBatch> batch)
{
    StoreCore &core = *self;
    auto guard = co_await core.keyLocks[key].lock();
    // Operations arriving from now on wait for the next batch.
    if (const auto it = core.openBatches.find(key); it != core.openBatches.end() && it->second == batch)
        core.openBatches.erase(it);
    batch->found.assign(batch->ops.size(), false);
    try {
        co_await core.reload();
        const bool written = core.applyAlerts(*batch);
        // Everything the batch changed reaches the file in one write.
        if (written)
            co_await core.persist();
    } catch (...) {
        batch->error = std::current_exception();
    }
    batch->finish();
}

std::optional<QString> StoreCore::text(const char *key) const
{
    const auto it = view.find(key);
    if (it == view.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Each operation acts as it would alone; the key is then written (or removed) once, with what
// the last writing operation would have left.
bool StoreCore::applyAlerts(HistoryBatch &batch)
{
    // A deque: a burst adds hundreds at the front in one batch, and a vector would move the
    // whole history for each.
    std::vector<AlertRecord> decoded = AlertRecord::decodeList(text(kRecentAlerts));
    std::deque<AlertRecord> list(std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
    bool written = false;
    bool removed = false;
    bool receipts = false;
    for (size_t i = 0; i < batch.ops.size(); ++i) {
        const HistoryOp &op = batch.ops[i];
        if (op.receipt && delivery.record(*op.receipt))
            receipts = true;
        switch (op.kind) {
        case HistoryOp::addAlert: {
            // Every older self: a file written elsewhere may hold the id more than once.
            std::erase_if(list, [&](const AlertRecord &r) { return r.id == op.record.id; });
            list.push_front(op.record);
            if (list.size() > kMaxAlerts)
                list.resize(kMaxAlerts);
            written = true;
            removed = false;
            break;
        }
        case HistoryOp::markDismissed:
        case HistoryOp::markAcknowledged: {
            auto it = std::find_if(list.begin(), list.end(), [&](const AlertRecord &r) { return r.id == op.id; });
            if (it == list.end())
                break;
            *it = op.kind == HistoryOp::markAcknowledged ? it->_copy(op.at, std::nullopt) : it->_copy(std::nullopt, op.at);
            batch.found[i] = true;
            written = true;
            removed = false;
            break;
        }
        case HistoryOp::clearAlerts:
            list.clear();
            written = true;
            removed = true;
            break;
        }
    }
    if (receipts)
        deliveryChanged = true;
    if (!written)
        return receipts;
    if (removed) {
        view.erase(kRecentAlerts);
        dirty[kRecentAlerts] = std::nullopt;
    } else {
        Json value = AlertRecord::encodeList({std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())}).toStdString();
        view[kRecentAlerts] = value;
        dirty[kRecentAlerts] = std::move(value);
    }
    return true;
}

QCoro::Task<> Store::addAlert(AlertRecord record, std::optional<Receipt> receipt)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    std::shared_ptr<HistoryBatch> batch;
    std::string key = kRecentAlerts;
    HistoryOp op{HistoryOp::addAlert, std::move(record), {}, {}, std::move(receipt)};
    co_await self._join(std::move(key), std::move(op), &batch);
}

QCoro::Task<bool> Store::_markAlert(QString id, QDateTime at, bool acknowledged, bool withReceipt)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    std::shared_ptr<HistoryBatch> batch;
    const HistoryOp::Kind kind = acknowledged ? HistoryOp::markAcknowledged : HistoryOp::markDismissed;
    std::optional<Receipt> receipt;
    if (withReceipt)
        receipt = Receipt{id, acknowledged ? QStringLiteral("acknowledged") : QStringLiteral("dismissed"), std::nullopt,
                          json_util::dateToMs(at)};
    std::string key = kRecentAlerts;
    HistoryOp op{kind, {}, std::move(id), std::move(at), std::move(receipt)};
    const size_t index = co_await self._join(std::move(key), std::move(op), &batch);
    const bool found = batch->found[index];
    co_return found;
}

QCoro::Task<> Store::markAlertDismissed(QString id, QDateTime at, bool withReceipt)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    co_await self._markAlert(std::move(id), std::move(at), false, withReceipt);
}

QCoro::Task<bool> Store::markAlertAcknowledged(QString id, QDateTime at, bool withReceipt)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    co_return co_await self._markAlert(std::move(id), std::move(at), true, withReceipt);
}

QCoro::Task<> Store::clearAlerts()
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    std::shared_ptr<HistoryBatch> batch;
    std::string key = kRecentAlerts;
    HistoryOp op{HistoryOp::clearAlerts, {}, {}, {}};
    co_await self._join(std::move(key), std::move(op), &batch);
}

std::optional<Receipt> Store::handledEvent(const QString &id) const
{
    return m_core->delivery.handled(id);
}

qint64 Store::newestHandledSeq() const
{
    return m_core->delivery.newestHandledSeq();
}

std::vector<Delivery::Queued> Store::receiptOutbox(quint64 after) const
{
    return m_core->delivery.outbox(after);
}

QCoro::Task<> Store::recordReceipt(Receipt receipt)
{
    const std::shared_ptr<StoreCore> core = m_core;
    if (!core->delivery.record(std::move(receipt)))
        co_return;
    core->deliveryChanged = true;
    co_await core->persist();
}

QCoro::Task<> Store::confirmReceipts(std::vector<std::pair<QString, quint64>> sent)
{
    const std::shared_ptr<StoreCore> core = m_core;
    if (!core->delivery.confirm(sent))
        co_return;
    core->deliveryChanged = true;
    co_await core->persist();
}

std::map<QString, CachedChime> Store::chimes() const
{
    StoreCore &core = *m_core;
    const auto it = core.view.find("chimes");
    if (it == core.view.end() || !it->is_string())
        return CachedChime::decodeMap(std::nullopt);
    const std::string &text = it->get_ref<const std::string &>();
    if (core.chimesText != text) {
        core.chimesDecoded = CachedChime::decodeMap(QString::fromStdString(text));
        core.chimesText = text;
    }
    return core.chimesDecoded;
}

QCoro::Task<> Store::saveChimes(Json chimes)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    co_await self._set("chimes", chimes.dump());
}

std::optional<QString> Store::sendersText() const
{
    return m_core->senders;
}

QCoro::Task<> Store::saveSendersText(QString json)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    StoreCore &core = *self.m_core;
    registerSenderSecrets(json);
    // Visible at once; only kept if protected storage accepted it.
    const std::optional<QString> previous = core.senders;
    core.senders = json;
    // Writes reach protected storage in the order they were made.
    auto guard = co_await core.keyLocks[kSenders].lock();
    const QString key = QString::fromLatin1(kSenders);
    try {
        co_await core.secrets->write(key, json);
    } catch (...) {
        if (core.senders == json)
            core.senders = previous;
        throw;
    }
    if (core.view.contains(kSenders))
        co_await self._remove(kSenders);
}

std::vector<Sender> Store::senders() const
{
    return decodeSenders(m_core->senders);
}

QCoro::Task<> Store::saveSenders(std::vector<Sender> senders)
{
    // A handle of our own: the caller's may go away while this waits.
    Store self = *this;
    QString text = encodeSenders(senders);
    co_await self.saveSendersText(std::move(text));
}

