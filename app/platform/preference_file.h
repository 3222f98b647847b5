#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

// Where the preference store's one JSON object lives. Replacing it must be atomic: a crash
// mid-write leaves the old bytes or the new ones, never a mix.
class PreferenceFile {
public:
    virtual ~PreferenceFile() = default;

    // The file's bytes, or none when there is no file.
    virtual QCoro::Task<std::optional<QByteArray>> read() = 0;
    virtual QCoro::Task<> write(QByteArray bytes) = 0;
    // Writes what make() returns, made where the write is done (a large store is not turned into
    // text on the caller's thread when the file writes on one of its own); answers the bytes.
    virtual QCoro::Task<QByteArray> writeMade(std::function<QByteArray()> make);
    // Keeps bytes that could not be read beside the file before the first write replaces them.
    virtual QCoro::Task<> keepAside(QByteArray bytes) = 0;
};

// The desktop preference file, in the per-user application data folder.
class JsonPreferenceFile final : public PreferenceFile {
public:
    explicit JsonPreferenceFile(QString path);

    static QString defaultPath();
    QString path() const { return m_path; }

    QCoro::Task<std::optional<QByteArray>> read() override;
    QCoro::Task<> write(QByteArray bytes) override;
    QCoro::Task<QByteArray> writeMade(std::function<QByteArray()> make) override;
    QCoro::Task<> keepAside(QByteArray bytes) override;

    // Synchronous form of write(); the crash test's writer child uses it in a tight loop.
    void writeNow(const QByteArray &bytes);

    // Blocks until every queued write is on disk; the program calls it once its event loop has
    // ended, so that a change made just before Quit is not lost with the process.
    static void finishWrites();

private:
    QString m_path;
};

class PreferenceFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
