#include "platform/preference_file.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

JsonPreferenceFile::JsonPreferenceFile(QString path) : m_path(std::move(path)) {}

QString JsonPreferenceFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/preferences.json");
}

// The file is a few kilobytes: reading and replacing it in place costs less than a thread hop.
QCoro::Task<std::optional<QByteArray>> JsonPreferenceFile::read()
{
    QFile file(m_path);
    if (!file.exists())
        co_return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw PreferenceFileError("cannot read " + m_path.toStdString() + ": " + file.errorString().toStdString());
    co_return file.readAll();
}

QCoro::Task<> JsonPreferenceFile::write(QByteArray bytes)
{
    writeNow(bytes);
    co_return;
}

void JsonPreferenceFile::writeNow(const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        throw PreferenceFileError("cannot write " + m_path.toStdString() + ": " + file.errorString().toStdString());
    file.write(bytes);
    if (!file.commit())
        throw PreferenceFileError("cannot write " + m_path.toStdString() + ": " + file.errorString().toStdString());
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
