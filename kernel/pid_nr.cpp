// Process-number maps: each pid name space maps its numbers to pid objects
// through an id map that hands numbers out cyclically.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/idr.h>
#include <kavro/pid_namespace.h>
#include <kavro/spinlock.h>

DEFINE_SPINLOCK(pid_alloc_lock);
int pid_max = PID_MAX_CEILING;
int pid_max_floor = PID_WRAP_FLOOR + 1;

int pid_ns_alloc_number(struct pid_namespace *ns, int requested)
{
	int nr;

	idr_preload(GFP_KERNEL);
	const unsigned long flags = _raw_spin_lock_irqsave(&pid_alloc_lock);
	if (requested) {
		nr = idr_alloc(&ns->idr, nullptr, requested, requested + 1, GFP_ATOMIC);
		if (nr == -ENOSPC)
			nr = -EEXIST;
	} else {
		// Once the cursor passed the reserved range, wrapping skips it.
		const int min = idr_get_cursor(&ns->idr) > PID_WRAP_FLOOR ? PID_WRAP_FLOOR : 1;
		nr = idr_alloc_cyclic(&ns->idr, nullptr, min, pid_max, GFP_ATOMIC);
		if (nr == -ENOSPC)
			nr = -EAGAIN;
	}
	_raw_spin_unlock_irqrestore(&pid_alloc_lock, flags);
	idr_preload_end();
	return nr;
}

void pid_ns_publish(struct pid_namespace *ns, int nr, void *ptr)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&pid_alloc_lock);
	idr_replace(&ns->idr, ptr, nr);
	ns->pids_live++;
	_raw_spin_unlock_irqrestore(&pid_alloc_lock, flags);
}

int pid_ns_free_number(struct pid_namespace *ns, int nr, bool live)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&pid_alloc_lock);
	if (live)
		ns->pids_live--;
	// The namespace's first process never got going: it takes no more.
	if (live && ns->pids_live == NS_ADMITS_NEW) {
		WARN_ON(ns->child_reaper);
		ns->pids_live = 0;
	}
	const int left = ns->pids_live;
	idr_remove(&ns->idr, nr);
	_raw_spin_unlock_irqrestore(&pid_alloc_lock, flags);
	return left;
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&pid_alloc_lock);
	ns->pids_live &= ~NS_ADMITS_NEW;
	_raw_spin_unlock_irqrestore(&pid_alloc_lock, flags);
}
