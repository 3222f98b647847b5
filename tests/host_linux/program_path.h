#pragma once

#include <QString>

// The program these tests start: the one built beside them, or another build of it named in
// VORNELL_PROGRAM_UNDER_TEST (the test command runs them against its optimised build too).
inline QString vornellProgram()
{
    const QString other = qEnvironmentVariable("VORNELL_PROGRAM_UNDER_TEST");
    return other.isEmpty() ? QStringLiteral(VORNELL_PROGRAM) : other;
}
