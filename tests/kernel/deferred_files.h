// The tests run in process 1 before it has become a program: a file's last
// reference dropped there is released by the task's own work (as on the way
// back to user space) or by the delayed list. Tests that count what a
// release gives back run both.
#pragma once

#include <kavro/file.h>
#include <kavro/entry-common.h>

inline void release_deferred_files()
{
	task_work_run();
	flush_delayed_fput();
}
