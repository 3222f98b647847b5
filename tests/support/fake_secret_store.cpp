/*
 * Keeps secrets in a map and throws SecretStoreError when unavailable or when a key is marked
 * damaged.
 */
#include "fake_secret_store.h"

namespace {
void check(bool available)
{
    if (!available)
        throw SecretStoreError("protected storage unavailable: no Secret Service");
}
} // namespace

QCoro::Task<std::optional<QString>> FakeSecretStore::read(QString key)
{
    check(available);
    // Checked before the lookup, so a damaged key throws even when it has no entry.
    if (damaged.count(key))
        throw SecretStoreError("protected storage: " + key.toStdString() + ": the stored pieces do not belong together");
    auto it = entries.find(key);
    // A missing key gives nullopt.
    co_return it == entries.end() ? std::nullopt : std::optional<QString>(it->second);
}

QCoro::Task<> FakeSecretStore::write(QString key, QString value)
{
    check(available);
    co_await writeGate.pass();
    // Checked again after the gate, so turning availability off while a write waits makes it throw
    // and store nothing.
    check(available);
    entries[key] = value;
}

QCoro::Task<> FakeSecretStore::remove(QString key)
{
    check(available);
    entries.erase(key);
    co_return;
}
