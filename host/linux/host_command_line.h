#pragma once

#include <QString>
#include <QStringList>

// What the program reads from its command line. Every argument also goes on to the application,
// which ignores them.
struct HostCommandLine {
    // Exactly "--hidden" anywhere: start with the window hidden (the tray stays).
    static constexpr const char *kHiddenSwitch = "--hidden";

    bool hidden = false;
    bool help = false;
    bool version = false;
    // The arguments after the program's name, as given.
    QStringList arguments;

    // argv as main() got it; arguments are compared byte for byte.
    static HostCommandLine parse(int argc, const char *const *argv);

    static QString helpText();
    static QString versionText();
};
