#pragma once

#include <map>
#include <set>

#include "gate.h"
#include "platform/secret_store.h"

// In-memory protected storage; `available = false` behaves like a missing Secret Service.
class FakeSecretStore final : public SecretStore {
public:
    std::map<QString, QString> entries;
    bool available = true;
    // Keys whose stored value cannot be read back (a damaged entry); reading one throws.
    std::set<QString> damaged;
    // Holds writes while closed.
    Gate writeGate;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
};
