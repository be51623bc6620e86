// Performance-event services before performance events exist.
#include <kavro/compiler.h>
#include <kavro/perf_event.h>

// Stand-in until performance events exist: the task has no counters to switch.
__weak int perf_event_task_disable(void) { return 0; }
// Stand-in until performance events exist: the task has no counters to switch.
__weak int perf_event_task_enable(void) { return 0; }
// Stand-in until performance events exist: the default paranoia level, 2.
__weak int sysctl_perf_event_paranoid = 2;
// Stand-in until performance events exist: there is no counter state to print.
__weak void perf_event_print_debug(void) {}
