#pragma once

#include "platform/secret_store.h"

// The Windows Credential Manager: generic credentials "<service>/<key>" kept on this machine
// for this user, the secret as UTF-8. A secret longer than one credential holds is spread over
// several (see chunked_credentials.h).
class WindowsCredentialStore final : public SecretStore {
public:
    explicit WindowsCredentialStore(QString service = QStringLiteral("com.kestrine.vornell"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString _target(const QString &key) const;

    QString m_service;
};
