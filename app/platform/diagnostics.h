#pragma once

#include <functional>

#include <QString>

// The program's single diagnostic writer. Every line, and every error text the program keeps,
// passes through redact(), which replaces registered secrets (the device token, sender URLs).
namespace diag {

// Writes one plain line (no level, no time stamp), redacted.
void line(const QString &text);

// Replaces every registered secret (raw and percent-encoded) by "[redacted]".
QString redact(QString text);

void addSecret(const QString &secret);
void removeSecret(const QString &secret);

// Routes all Qt messages through redact() and writes them as bare lines. A sink replaces
// standard error (tests capture lines this way); pass an empty function to restore it.
void install();
void setSink(std::function<void(const QString &)> sink);

// Timing marks for the benchmarks: with VORNELL_TIMING set, a line "timing <what> <wall us>"
// (microseconds since the epoch, comparable with the hub's send stamps); otherwise nothing.
bool timingOn();
void mark(const char *what);

} // namespace diag
