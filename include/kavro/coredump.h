// Core dumps of processes killed by a core-dump-class signal.
#pragma once

struct siginfo;

// Writes the current process's core as the core_pattern setting says,
// marking the group's exit status with 0x80 when a core was written.
void do_coredump(const struct siginfo *info);
