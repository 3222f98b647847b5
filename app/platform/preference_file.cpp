#include "platform/preference_file.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QPromise>
#include <QStandardPaths>
#include <QThreadPool>

#include <QCoro/QCoroFuture>

namespace {

// One writer thread: writes reach the disk in the order they were made, and the event loop never
// waits for the disk's sync (a burst of rings would otherwise stall the alarm card for it).
// Made on first use from the event loop's thread. Its thread ends when idle for a while, and the
// pool is emptied and deleted as the application ends: a pooled thread still parked while Qt tore
// its globals down crashed programs on their way out.
QThreadPool *writerPool = nullptr;
constexpr int kWriterIdleMs = 2000;

QThreadPool &writerThread()
{
    if (!writerPool) {
        writerPool = new QThreadPool;
        writerPool->setMaxThreadCount(1);
        writerPool->setExpiryTimeout(kWriterIdleMs);
        qAddPostRoutine([] {
            QThreadPool *pool = std::exchange(writerPool, nullptr);
            pool->waitForDone();
            delete pool;
        });
    }
    return *writerPool;
}

void replaceFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw PreferenceFileError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    file.write(bytes);
    if (!file.commit())
        throw PreferenceFileError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

} // namespace

QCoro::Task<QByteArray> PreferenceFile::writeMade(std::function<QByteArray()> make)
{
    QByteArray bytes = make();
    co_await write(bytes);
    co_return bytes;
}

JsonPreferenceFile::JsonPreferenceFile(QString path) : m_path(std::move(path)) {}

QString JsonPreferenceFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/preferences.json");
}

// The file is a few kilobytes: reading it in place costs less than a thread hop.
QCoro::Task<std::optional<QByteArray>> JsonPreferenceFile::read()
{
    QFile file(m_path);
    if (!file.exists())
        co_return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw PreferenceFileError("cannot read " + m_path.toStdString() + ": " + file.errorString().toStdString());
    co_return file.readAll();
}

namespace {

// Shared by the writer thread and the waiter: the waiter may wake, and return, while finish()
// is still running on the writer thread.
struct WriteOutcome {
    QPromise<void> promise;
    std::exception_ptr error;
    QByteArray written;
};

std::shared_ptr<WriteOutcome> queueWrite(const QString &path, std::function<QByteArray()> make)
{
    auto outcome = std::make_shared<WriteOutcome>();
    outcome->promise.start();
    writerThread().start([outcome, path, make = std::move(make)]() {
        try {
            outcome->written = make();
            replaceFile(path, outcome->written);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->promise.finish();
    });
    return outcome;
}

std::shared_ptr<WriteOutcome> queueWrite(const QString &path, const QByteArray &bytes)
{
    return queueWrite(path, [bytes] { return bytes; });
}

} // namespace

QCoro::Task<> JsonPreferenceFile::write(QByteArray bytes)
{
    const std::shared_ptr<WriteOutcome> outcome = queueWrite(m_path, bytes);
    QFuture<void> done = outcome->promise.future();
    co_await done;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
}

QCoro::Task<QByteArray> JsonPreferenceFile::writeMade(std::function<QByteArray()> make)
{
    const std::shared_ptr<WriteOutcome> outcome = queueWrite(m_path, std::move(make));
    QFuture<void> done = outcome->promise.future();
    co_await done;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return outcome->written;
}

void JsonPreferenceFile::writeNow(const QByteArray &bytes)
{
    // Through the writer thread too: a write queued earlier must not land after this one.
    const std::shared_ptr<WriteOutcome> outcome = queueWrite(m_path, bytes);
    outcome->promise.future().waitForFinished();
    if (outcome->error)
        std::rethrow_exception(outcome->error);
}

void JsonPreferenceFile::finishWrites()
{
    if (writerPool)
        writerPool->waitForDone();
}

QCoro::Task<> JsonPreferenceFile::keepAside(QByteArray bytes)
{
    // Never replace an earlier kept copy: each unreadable version gets a name of its own.
    QString target = m_path + QStringLiteral(".unreadable");
    for (int n = 1; QFile::exists(target); ++n)
        target = m_path + QStringLiteral(".unreadable.%1").arg(n);
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw PreferenceFileError("cannot keep unreadable preferences aside: " + file.errorString().toStdString());
    co_return;
}
