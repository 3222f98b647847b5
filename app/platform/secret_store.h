#pragma once

#include <optional>
#include <stdexcept>

#include <QString>

#include <QCoro/QCoroTask>

// Protected per-user storage for secrets (the device token, the senders list).
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // None when no secret of that name is stored. Throws SecretStoreError when the storage
    // itself cannot be reached.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The Secret Service, through QtKeychain; Linux only (Windows has WindowsCredentialStore).
// Never falls back to a plain file.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString service = defaultService());

    // "com.kestrine.vornell", or for a development run the name in VORNELL_DEV_KEYRING_SERVICE,
    // so that it never reads or replaces the person's own pairing.
    static QString defaultService();

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // Whether the session has a service that could hold secrets at all (running, or one the bus
    // starts on demand): a Secret Service or KWallet. False without a session bus.
    static QCoro::Task<bool> serviceExists();

private:
    QString m_service;
};
