#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

class QLocalServer;
class QLocalSocket;

// One running copy per user. The first copy listens on a local socket; a later one connects,
// asks it to present its window and ends. A socket file left by a copy that crashed (nobody
// accepts on it) is removed and taken over.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { first, second };

    // The line a second copy sends.
    static constexpr const char *kPresentRequest = "present\n";

    // The socket in the user's runtime directory (only they can reach it), named with the user
    // id; the temporary directory when there is no runtime directory.
    static QString defaultServerName();

    explicit SingleInstance(QString serverName = defaultServerName(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // first: this copy now serves the name (or could not, and runs alone anyway);
    // second: another copy serves it and was asked to present its window.
    QCoro::Task<Role> claim();

    QString serverName() const { return _serverName; }
    bool isListening() const;

Q_SIGNALS:
    // A later copy asked for the window.
    void presentRequested();

private:
    bool _listen();
    void _serve(QLocalSocket *socket);

    QString _serverName;
    QLocalServer *_server = nullptr;
};
