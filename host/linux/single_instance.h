#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One running copy per user. The first copy takes a lock file beside a local socket and listens
// on the socket; a later one finds the lock held, connects, asks the holder to present its
// window and ends. The lock makes the claim atomic: of two copies started at the same instant
// exactly one becomes first. A lock and socket left by a copy that crashed are taken over.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { first, second };

    // The line a second copy sends.
    static constexpr const char *kPresentRequest = "present\n";

    // The socket in the user's runtime directory, named with the user id. Without a runtime
    // directory, in a private directory of the user's own under their home (made 0700, checked
    // to be a real directory that they alone own). Empty, with *problem set, when there is no
    // such place.
    static QString defaultServerName(QString *problem = nullptr);

    explicit SingleInstance(QString serverName, QObject *parent = nullptr);
    ~SingleInstance() override;

    // first: this copy holds the name (or could not take the lock, and runs alone);
    // second: another copy holds it and was asked to present its window.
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
    std::unique_ptr<QLockFile> _lock;
    QLocalServer *_server = nullptr;
};

// Whether a directory is a real one (not a link) owned by this user and closed to everyone else.
// With repair, a directory of the user's own that is open to others is closed first.
bool isPrivateDirectory(const QString &path, bool repair, QString *problem);
