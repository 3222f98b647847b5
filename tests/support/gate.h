#pragma once

#include <QObject>

#include <QCoro/QCoroTask>

// Holds the fakes' calls while closed, so a test can act (stop, delete, ring again) while a
// step of the code under test is really waiting.
class Gate : public QObject {
    Q_OBJECT
public:
    bool closed = false;
    // How many calls are waiting now.
    int waiting = 0;

    // Returns at once while open; otherwise when open() is called.
    QCoro::Task<> pass();
    void open();

Q_SIGNALS:
    void opened();
};
