#pragma once

#include <QCoreApplication>
#include <QString>

// The program these tests start: the one built beside them (VORNELL_PROGRAM is relative to the
// build's top folder, one up from the tests), or another build of it named in
// VORNELL_PROGRAM_UNDER_TEST (the test command runs them against its optimised build too).
inline QString vornellProgram()
{
    const QString other = qEnvironmentVariable("VORNELL_PROGRAM_UNDER_TEST");
    return other.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../" VORNELL_PROGRAM) : other;
}
