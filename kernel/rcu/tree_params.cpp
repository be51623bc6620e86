// The "rcutree." parameters: set from the boot command line before
// rcu_init, the 0644 ones also while the system runs.
#define MODULE_PARAM_PREFIX "rcutree."
#include <kavro/errno.h>
#include <kavro/moduleparam.h>
#include <kavro/sprintf.h>
#include "tree.h"

namespace {
int set_first_fqs(const char *val, const struct kernel_param *) { return val ? param_set_first_fqs_jiffies(val) : -EINVAL; }
int set_next_fqs(const char *val, const struct kernel_param *) { return val ? param_set_next_fqs_jiffies(val) : -EINVAL; }

const struct kernel_param_ops first_fqs_jiffies_ops = {0, set_first_fqs, param_get_ulong, nullptr};
const struct kernel_param_ops next_fqs_jiffies_ops = {0, set_next_fqs, param_get_ulong, nullptr};
const struct kernel_param_ops do_rcu_barrier_ops = {0, param_set_do_rcu_barrier, param_get_do_rcu_barrier, nullptr};
} // namespace

// Callback invocation.
module_param(use_softirq, bool, 0444);
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(qovld, long, 0444);
module_param(rcu_divisor, int, 0644);
module_param(rcu_resched_ns, long, 0644);
module_param_cb(do_rcu_barrier, &do_rcu_barrier_ops, nullptr, 0644);

// Batched freeing.
module_param(rcu_min_cached_objs, int, 0444);
module_param(rcu_delay_page_cache_fill_msec, int, 0444);

// Grace periods, start-up and geometry.
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);
module_param(kthread_prio, int, 0444);
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);
module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);
module_param(nohz_full_patience_delay, int, 0444);
module_param(rcu_normal_wake_from_gp, int, 0644);
