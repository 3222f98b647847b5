/*
 * Keeps secrets in the session's keyring through QtKeychain, with one job per read, write or
 * delete. Each job is started and awaited by run() until its finished signal, and any failure
 * becomes a SecretStoreError through fail(). serviceExists() works on its own: it asks the session
 * bus whether a keyring service is running or can be started.
 */
#include "platform/secret_store.h"

#include <algorithm>
#include <memory>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

namespace {

// The message names the step and then the job's own error text. A failed write, for example, reads
// "protected storage unavailable: write: " followed by QtKeychain's wording.
[[noreturn]] void fail(const char *what, const QKeychain::Job &job)
{
    throw SecretStoreError(std::string("protected storage unavailable: ") + what + ": " + job.errorString().toStdString());
}

template <typename JobT>
QCoro::Task<> run(JobT *job)
{
    // The caller's unique_ptr owns the job and reads error() after finished. Auto-delete would
    // free the job under the caller.
    job->setAutoDelete(false);
    // With no keyring, the job fails instead of putting the secret in a plain file.
    job->setInsecureFallback(false);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : m_service(std::move(service)) {}

QString KeychainSecretStore::defaultService()
{
    const QString dev = qEnvironmentVariable("VORNELL_DEV_KEYRING_SERVICE");
    return dev.isEmpty() ? QStringLiteral("com.kestrine.vornell") : dev;
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(m_service);
    job->setKey(key);
    co_await run(job.get());
    // A missing entry is a normal answer, so it is checked before the general error test.
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        fail("read", *job);
    co_return job->textData();
}

QCoro::Task<> KeychainSecretStore::write(QString key, QString value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(m_service);
    job->setKey(key);
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError)
        fail("write", *job);
}

QCoro::Task<> KeychainSecretStore::remove(QString key)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(m_service);
    job->setKey(key);
    co_await run(job.get());
    // Deleting a key that is not stored counts as done, so remove() may be repeated.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        fail("delete", *job);
}

namespace {

QDBusMessage busCall(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

} // namespace

QCoro::Task<bool> KeychainSecretStore::serviceExists()
{
    // What QtKeychain talks to: the Secret Service, else KWallet.
    static const QStringList names{QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                                   QStringLiteral("org.kde.kwalletd5")};
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    // Names are asked in turn, and the first one with an owner ends the search. A failed reply
    // only moves on to the next name.
    for (const QString &name : names) {
        QDBusMessage owned = busCall(QStringLiteral("NameHasOwner"));
        owned << name;
        const QDBusPendingCall call = bus.asyncCall(owned);
        const QDBusMessage reply = co_await call;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool())
            co_return true;
    }
    // No owner is running, so a service the bus would start on demand also counts.
    const QDBusPendingCall call = bus.asyncCall(busCall(QStringLiteral("ListActivatableNames")));
    const QDBusMessage reply = co_await call;
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return false;
    const QStringList startable = reply.arguments().value(0).toStringList();
    co_return std::any_of(names.begin(), names.end(), [&](const QString &n) { return startable.contains(n); });
}
