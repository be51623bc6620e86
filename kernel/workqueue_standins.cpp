// Work-queue services not built yet.
#include <kavro/compiler.h>
#include <kavro/workqueue.h>

// Stand-in until the work-queue dump exists: nothing is printed.
__weak void show_all_workqueues() {}
