// Whether the current process is the only user of its address space.
#include <kavro/rcupdate.h>
#include <kavro/sched.h>

bool current_is_single_threaded()
{
	struct task_struct *task = get_current();
	struct mm_struct *mm = task_mm(task);

	if (get_nr_threads(task) != 1)
		return false;
	// Without an address space there is nothing to share.
	if (!mm || mm_users(mm) == 1)
		return true;

	// Other users of the address space: look for a process sharing it.
	bool ret = true;
	struct task_struct *leader = task_group_leader(task);
	struct task_struct *init = init_task_ptr();

	rcu_read_lock();
	for (struct task_struct *p = next_task(init); p != init; p = next_task(p)) {
		if (task_flags(p) & PF_KTHREAD)
			continue;
		if (p == leader)
			continue;
		// The first thread that still has an address space tells.
		struct task_struct *t = p;
		do {
			struct mm_struct *tmm = task_mm(t);

			if (unlikely(tmm)) {
				if (unlikely(tmm == mm))
					ret = false;
				break;
			}
			t = next_thread(t);
		} while (t != p);
		if (!ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}
