// Performance events as the rest of the kernel asks for them.
#pragma once

// Disables or enables the calling task's own counters: 0.
int perf_event_task_disable(void);
int perf_event_task_enable(void);
// Prints this processor's performance-counter state.
void perf_event_print_debug(void);

// The paranoia level of performance events (2: kernel data only for
// privileged callers; 1 or lower: free).
extern int sysctl_perf_event_paranoid;
