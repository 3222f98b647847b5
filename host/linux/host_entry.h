#pragma once

// The Linux program: command line, single instance, the host window and the application in it.
// Returns the exit status: 0, also for a second copy and for --help and --version; 1 when the
// window cannot be created or the application cannot start.
int runVornell(int argc, char **argv);
