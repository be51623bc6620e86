// The in-kernel test runner, linked only into the test build.
#pragma once

// Runs the suites named by "ktest=" on the command line, prints the closing
// line and ends the machine. Returns when the command line names none.
void ktest_run_from_cmdline(const char *cmdline);
