// Services RCU calls whose owners are not built yet. Every definition is
// weak: the real one replaces it when linked in.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/ktime.h>
#include <kavro/bug.h>
#include <kavro/shrinker.h>
#include <kavro/slab.h>
#include <kavro/suspend.h>
#include "rcu_services.h"
#include "tree.h"

namespace {
struct context_tracking offline_cpu_context_tracking; // never watched
} // namespace

// Stand-in until context tracking covers every processor: the running processor's record; others never run.
__weak struct context_tracking *ct_cpu_context_tracking(int cpu)
{
	if (cpu == static_cast<int>(smp_processor_id()))
		return this_cpu_context_tracking();
	return &offline_cpu_context_tracking;
}
// Stand-in until context tracking exists: the boot task is at process level, not idle.
__weak long ct_nesting(void) { return 1; }
// Stand-in until context tracking exists: callers are the tick and cross calls, one interrupt level deep.
__weak long ct_nmi_nesting(void) { return 1; }

// Stand-in until stall warnings exist: the default timeout of 60 seconds.
__weak unsigned long rcu_jiffies_till_stall_check() { return 60 * HZ; }
// Stand-in until stall warnings exist: no stall is looked for.
__weak void rcu_check_cpu_stall(struct rcu_data *) {}

// Stand-in until the power-management core exists: no suspend or hibernation ever starts, so the chain never runs.
__weak int register_pm_notifier(struct notifier_entry *) { return 0; }

// Stand-in until the work queues' own flush of RCU work exists: a pending item waits for its grace period, then its run.
__weak bool flush_rcu_work(struct rcu_work_item *rwork)
{
	if (work_pending(&rwork->work)) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}
