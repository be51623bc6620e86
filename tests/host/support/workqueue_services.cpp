// Host versions of the work-queue hooks the scheduler calls: no host test
// task is a work-queue worker.
#include <kavro/workqueue.h>

__weak void wq_worker_tick(struct task_struct *task) {}
