#pragma once

#include <QString>
#include <QStringList>

// The command-line subcommands other than "serve": each turns its options into one call of a
// running hub's /admin/ interface and prints the JSON reply.
class AdminClient {
public:
    // args: the subcommand and its options (without the program name). Returns the exit code.
    static int run(const QStringList &args);
    static QString usage();
};
