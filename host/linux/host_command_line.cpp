/*
 * Turns the command line into flags for a hidden start, help and version, and supplies the fixed
 * help and version texts the caller prints.
 */
#include "host_command_line.h"

#include <cstring>

#ifndef VORNELL_VERSION
// The fallback when the build defines no version; it is pasted into versionText's literal.
#define VORNELL_VERSION "0.0.0"
#endif

HostCommandLine HostCommandLine::parse(int argc, const char *const *argv)
{
    HostCommandLine line;
    // Stops early at a null argv entry, and a null argv reads as no arguments.
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const char *argument = argv[i];
        if (std::strcmp(argument, kHiddenSwitch) == 0)
            line.hidden = true;
        else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
            line.help = true;
        else if (std::strcmp(argument, "--version") == 0)
            line.version = true;
        // Every argument, recognised or not, is kept, decoded from the local 8-bit encoding.
        line.arguments << QString::fromLocal8Bit(argument);
    }
    return line;
}

QString HostCommandLine::helpText()
{
    return QStringLiteral(
        "Usage: vornell [--hidden]\n"
        "The Vornell alarm client. It lives in the notification area; starting it again brings\n"
        "the running copy's window forward.\n"
        "\n"
        "Options:\n"
        "  --hidden     start with the window hidden (the tray icon still shows)\n"
        "  -h, --help   show this help and exit\n"
        "  --version    show the version and exit\n");
}

QString HostCommandLine::versionText()
{
    return QStringLiteral("vornell " VORNELL_VERSION "\n");
}
