#pragma once

#include <QString>

#include <QCoro/QCoroTask>

// Runs a step nobody waits for. A failure is logged as failurePrefix + the error's text, so no
// exception disappears unseen.
void runInBackground(QCoro::Task<> task, QString failurePrefix);
