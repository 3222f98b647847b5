#pragma once

#include <csignal>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "program_path.h"
#include "child_process.h"
#include "coro_test.h"
#include "devhub_fixture.h"
#include "platform/preference_file.h"
#include "platform/secret_store.h"
#include "services/store.h"

// One person's profile (data folder, config folder, the session's keyring) and the real
// `vornell` running on it: started, killed without warning, started again on the same files.
class VornellSession {
public:
    using Json = nlohmann::ordered_json;

    VornellSession() { m_dir.setAutoRemove(true); }
    ~VornellSession() { kill(); }

    bool isValid() const { return m_dir.isValid(); }
    QString preferencePath() const { return m_dir.filePath(QStringLiteral("data/vornell/preferences.json")); }

    // Writes a pairing with the hub the way the program keeps it: the file under its data
    // folder, the token in the session's keyring. An empty deviceId leaves it unpaired.
    void seed(const QString &baseUrl, const QString &deviceId, const QString &token, qint64 cursor)
    {
        QDir().mkpath(QFileInfo(preferencePath()).path());
        Store store = openStore();
        runTask(store.clearPairing());
        runTask(store.setBaseUrl(baseUrl));
        if (!deviceId.isEmpty()) {
            runTask(store.setCursor(cursor));
            runTask(store.savePairing(deviceId, QStringLiteral("Test desk"), token));
        }
        Store::resetProcessStore();
    }

    // The profile as the next start of the program reads it; throws when it cannot be read.
    Store openStore() const
    {
        Store::resetProcessStore();
        Store::configure(std::make_shared<JsonPreferenceFile>(preferencePath()),
                         std::make_shared<KeychainSecretStore>());
        return runTask(Store::open());
    }

    // The preference file's own object; null when the file is not one JSON object.
    Json preferences() const
    {
        QFile file(preferencePath());
        if (!file.open(QIODevice::ReadOnly))
            return nullptr;
        const Json j = Json::parse(file.readAll().toStdString(), nullptr, false);
        return j.is_object() ? j : Json(nullptr);
    }
    // The ids the history holds as acknowledged on this device, read straight from the file.
    QSet<QString> acknowledgedIds() const
    {
        QSet<QString> ids;
        const Json prefs = preferences();
        if (!prefs.is_object() || !prefs.contains("vornell.recent_alerts"))
            return ids;
        const Json list = Json::parse(prefs["vornell.recent_alerts"].get<std::string>(), nullptr, false);
        for (const Json &r : list)
            if (r.is_object() && r.contains("id") && r["id"].is_string() && r.contains("acknowledgedAt")
                && r["acknowledgedAt"].is_number_integer())
                ids.insert(QString::fromStdString(r["id"].get<std::string>()));
        return ids;
    }
    // The ids the history holds, read straight from the file.
    QSet<QString> historyIds() const
    {
        QSet<QString> ids;
        const Json prefs = preferences();
        if (!prefs.is_object() || !prefs.contains("vornell.recent_alerts"))
            return ids;
        const Json list = Json::parse(prefs["vornell.recent_alerts"].get<std::string>(), nullptr, false);
        for (const Json &r : list)
            if (r.is_object() && r.contains("id") && r["id"].is_string())
                ids.insert(QString::fromStdString(r["id"].get<std::string>()));
        return ids;
    }

    bool start(const QStringList &args = {QStringLiteral("--hidden")})
    {
        kill();
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        QProcess *p = m_process.get();
        QObject::connect(p, &QProcess::readyRead, p, [this, p] { m_output += p->readAll(); });
        m_output += "--- start\n";
        ++m_starts;
        dieWithTest(*m_process);
        m_process->start(vornellProgram(), args);
        return m_process->waitForStarted();
    }
    void kill()
    {
        if (!m_process)
            return;
        if (m_process->state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process->processId()), SIGKILL);
            m_process->waitForFinished(5000);
        }
        m_output += m_process->readAll();
        m_process.reset();
    }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool isRunning() const { return m_process && m_process->state() == QProcess::Running; }

    // Everything the program printed, runs separated by "--- start".
    QString output() const { return QString::fromUtf8(m_output); }
    // The program's output since its last start.
    QString lastRunOutput() const
    {
        const QString all = output();
        return all.mid(all.lastIndexOf(QStringLiteral("--- start\n")));
    }
    // How often the core took up each event as a new ring, in the given output.
    static QMap<QString, int> ringsHandled(const QString &output)
    {
        QMap<QString, int> out;
        static const QRegularExpression line(QStringLiteral("^ring (\\S+): appWasOpen="),
                                             QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(output); it.hasNext();)
            ++out[it.next().captured(1)];
        return out;
    }

    // Memory (kB) the running program wrote to itself: its heap and every other private dirty
    // page. Pss, and even private clean pages of its libraries, move as other processes
    // mapping the same libraries start and end; these do not.
    qint64 memoryKb() const
    {
        QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid()));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        qint64 total = -1;
        for (const QByteArray &l : f.readAll().split('\n')) {
            const QByteArray field("Private_Dirty:");
            if (l.startsWith(field))
                total = l.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
        }
        return total;
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    int m_starts = 0;
};

// Receipts the hub holds, by event id: each ack's outcome in arrival order.
inline QMap<QString, QStringList> receiptsById(DevHubFixture &hub)
{
    QMap<QString, QStringList> out;
    for (const QString &text : hub.receiptTexts()) {
        const auto j = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"].is_string() && j.contains("outcome"))
            out[QString::fromStdString(j["id"].get<std::string>())]
                << QString::fromStdString(j["outcome"].get<std::string>());
    }
    return out;
}
