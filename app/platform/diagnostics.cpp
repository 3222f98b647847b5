/*
 * Every line the program writes goes through write(): it reads the sink under the mutex, calls it
 * after the lock is released, and falls back to standard error. redact() rewrites registered
 * secrets before each line goes out. install() sends Qt's own messages down the same path.
 */
#include "platform/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <QList>
#include <QUrl>

namespace {

struct State {
    std::mutex mutex;
    QList<QString> secrets; // longest first, so a secret inside another is not half-replaced
    std::function<void(const QString &)> sink;
};

State &state()
{
    static State s;
    return s;
}

void write(const QString &text)
{
    // Copied under the lock and called only after the lock is released, so a sink that logs again
    // or calls setSink does not deadlock on the non-recursive mutex.
    std::function<void(const QString &)> sink;
    {
        std::lock_guard lock(state().mutex);
        sink = state().sink;
    }
    if (sink) {
        sink(text);
        return;
    }
    const QByteArray bytes = text.toUtf8() + '\n';
    // Flushed after each line, so a line is out even if the process ends right after.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    write(diag::redact(message));
}

void insertSecret(QList<QString> &list, const QString &s)
{
    if (s.isEmpty() || list.contains(s))
        return;
    // Inserted before the first shorter entry, keeping the list longest first: with "abcdef" and
    // "ab" held, "abcd" goes between them.
    auto it = std::find_if(list.begin(), list.end(), [&](const QString &o) { return o.size() < s.size(); });
    list.insert(it, s);
}

} // namespace

namespace diag {

void line(const QString &text)
{
    write(redact(text));
}

QString redact(QString text)
{
    std::lock_guard lock(state().mutex);
    for (const QString &s : std::as_const(state().secrets))
        text.replace(s, QStringLiteral("[redacted]"));
    return text;
}

bool timingOn()
{
    // Read on the first call only; setting the variable later changes nothing.
    static const bool on = qEnvironmentVariableIsSet("VORNELL_TIMING");
    return on;
}

void mark(const char *what)
{
    if (!timingOn())
        return;
    const qint64 us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    write(QStringLiteral("timing %1 %2").arg(QLatin1String(what)).arg(us));
}

void addSecret(const QString &secret)
{
    if (secret.isEmpty())
        return;
    std::lock_guard lock(state().mutex);
    insertSecret(state().secrets, secret);
    // The percent-encoded form is registered too, since a secret can appear inside a URL; when
    // encoding changes nothing, insertSecret skips the duplicate.
    insertSecret(state().secrets, QString::fromLatin1(QUrl::toPercentEncoding(secret)));
}

void removeSecret(const QString &secret)
{
    std::lock_guard lock(state().mutex);
    const QString enc = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    state().secrets.removeAll(secret);
    state().secrets.removeAll(enc);
}

void install()
{
    qSetMessagePattern(QStringLiteral("%{message}"));
    qInstallMessageHandler(handler);
}

void setSink(std::function<void(const QString &)> sink)
{
    std::lock_guard lock(state().mutex);
    state().sink = std::move(sink);
}

} // namespace diag
