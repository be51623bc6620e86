// Performance events as the rest of the kernel asks for them.
#pragma once

// Disables or enables the calling task's own counters: 0.
int perf_event_task_disable(void);
int perf_event_task_enable(void);
