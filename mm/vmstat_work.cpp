// The periodic folding of the VM counters: a deferrable worker per CPU
// folds that CPU's deltas and shrinks its per-CPU page lists, a shepherd
// wakes the workers of CPUs with unfolded changes, and the vm.stat_*
// sysctls tune and force the folding.
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/mmzone.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/sysctl.h>
#include <kavro/system_state.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

struct workqueue_struct *mm_percpu_wq;
int sysctl_stat_interval = HZ;
proc_handler vmstat_refresh;
void quiet_vmstat();
void init_mm_internals();

namespace {
struct delayed_work_item vmstat_work[NR_CPUS];
struct delayed_work_item shepherd;

void vmstat_update(struct work_item *work)
{
	if (refresh_cpu_vm_stats(true))
		queue_delayed_work_on(static_cast<int>(smp_processor_id()), mm_percpu_wq, to_delayed_work(work),
				      round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
}

void vmstat_shepherd(struct work_item *work)
{
	cpus_read_lock();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		struct delayed_work_item *dw = &vmstat_work[cpu];
		if (!work_pending(&dw->work) && need_update(cpu))
			queue_delayed_work_on(static_cast<int>(cpu), mm_percpu_wq, dw, 0);
		cond_resched();
	}
	cpus_read_unlock();
	queue_delayed_work_on(WORK_CPU_ANY, system_percpu_wq, &shepherd,
			      round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
}

void refresh_vm_stats(struct work_item *work) { refresh_cpu_vm_stats(true); }

int vmstat_cpu_online(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	return 0;
}

int vmstat_cpu_down_prep(unsigned int cpu)
{
	cancel_delayed_work_sync(&vmstat_work[cpu]);
	return 0;
}

int vmstat_cpu_dead(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	return 0;
}

const struct ctl_table vmstat_sysctl_table[] = {
	{"stat_interval", &sysctl_stat_interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
	{"stat_refresh", nullptr, 0, 0600, vmstat_refresh, nullptr, nullptr, nullptr},
};
} // namespace

int vmstat_refresh(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	const int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;
	// Counters that are still negative once every CPU has folded its
	// share point at an accounting fault somewhere.
	for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (i == NR_ZONE_WRITE_PENDING || i == NR_FREE_CMA_PAGES)
			continue;
		const long val = global_zone_page_state_raw(static_cast<enum zone_stat_item>(i));
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", zone_stat_name(static_cast<enum zone_stat_item>(i)), val);
	}
	for (unsigned int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		// Pages under writeback may be counted out before they were
		// counted in.
		if (i == NR_WRITEBACK)
			continue;
		const long val = global_node_page_state_raw(static_cast<enum node_stat_item>(i));
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", node_stat_name(static_cast<enum node_stat_item>(i)), val);
	}
	if (write)
		*ppos += static_cast<loff_t>(*lenp);
	else
		*lenp = 0;
	return 0;
}

void quiet_vmstat()
{
	if (system_state != SYSTEM_RUNNING)
		return;
	const unsigned int cpu = smp_processor_id();
	if (!work_pending(&vmstat_work[cpu].work))
		return;
	if (!need_update(cpu))
		return;
	refresh_cpu_vm_stats(false);
}

void init_mm_internals()
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead) < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");
	if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
				      vmstat_cpu_down_prep) < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		INIT_DELAYED_WORK(&vmstat_work[cpu], vmstat_update);
		vmstat_work[cpu].timer.flags |= TIMER_DEFERRABLE;
	}
	INIT_DELAYED_WORK(&shepherd, vmstat_shepherd);
	queue_delayed_work_on(WORK_CPU_ANY, system_percpu_wq, &shepherd,
			      round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
	proc_create_seq("vmstat", 0444, nullptr, &vmstat_op);
	__register_sysctl_init("vm", vmstat_sysctl_table, "vmstat_sysctl_table",
			       sizeof(vmstat_sysctl_table) / sizeof(vmstat_sysctl_table[0]));
}
