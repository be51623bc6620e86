// The in-kernel test runner, linked only into the test build.
#pragma once

// Runs the suites named by "ktest=" on the command line, prints the closing
// line and ends the machine. Returns when the command line names none.
void ktest_run_from_cmdline(const char *cmdline);

// The same for the suites named by "ktest_early=", run by the boot task at
// the end of start_kernel, before any other task exists, with interrupts
// off: for the machinery as it works before the scheduler starts.
void ktest_run_early_from_cmdline(const char *cmdline);
