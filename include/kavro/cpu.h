// Which processor runs the caller, whether it runs in interrupt context, and
// processor hot-plug callbacks.
#pragma once

#include <kavro/types.h>
#include <kavro/hrtimer.h>
#include <kavro/timer.h>

// The kernel is built for at most this many processors.
// A plain literal, so that signed and unsigned processor numbers both compare with it.
#define NR_CPUS 4

// The number of the processor the caller runs on (0 to NR_CPUS - 1).
unsigned int smp_processor_id(void);
// True in hard-interrupt, softirq or NMI context.
bool in_interrupt(void);
// True in hard-interrupt context, in NMI context, or while serving softirqs.
bool in_hardirq(void);
bool in_nmi(void);
bool in_serving_softirq(void);

// Hot-plug states: the numbered ladder a processor climbs to come online
// and descends to go offline. Teardown callbacks of the dead states run on
// a surviving processor after the processor has gone.
enum cpuhp_state : int {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	CPUHP_PERF_X86_PREPARE = 3,
	CPUHP_X86_HPET_DEAD = 7,
	CPUHP_X86_MCE_DEAD = 8,
	CPUHP_VIRT_NET_DEAD = 9,
	CPUHP_SLUB_DEAD = 11,
	CPUHP_MM_WRITEBACK_DEAD = 13,
	CPUHP_MM_VMSTAT_DEAD = 14,
	CPUHP_SOFTIRQ_DEAD = 15,
	CPUHP_BLOCK_SOFTIRQ_DEAD = 21,
	CPUHP_BIO_DEAD = 22,
	CPUHP_ACPI_CPUDRV_DEAD = 23,
	CPUHP_BLK_MQ_DEAD = 25,
	CPUHP_FS_BUFF_DEAD = 26,
	CPUHP_PRINTK_DEAD = 27,
	CPUHP_PERCPU_CNT_DEAD = 29,
	CPUHP_RADIX_DEAD = 30,
	CPUHP_PAGE_ALLOC = 31,
	CPUHP_NET_DEV_DEAD = 32,
	CPUHP_RANDOM_PREPARE = 37,
	CPUHP_WORKQUEUE_PREP = 38,
	CPUHP_HRTIMERS_PREPARE = 40,
	CPUHP_SMPCFD_PREPARE = 42,
	CPUHP_RELAY_PREPARE = 43,
	CPUHP_RCUTREE_PREP = 45,
	CPUHP_XEN_PREPARE = 49,
	CPUHP_XEN_EVTCHN_PREPARE = 50,
	CPUHP_TOPOLOGY_PREPARE = 53,
	CPUHP_TIMERS_PREPARE = 61,
	CPUHP_BP_PREPARE_DYN = 64,
	CPUHP_BP_PREPARE_DYN_END = 84,
	CPUHP_BP_KICK_AP = 85,
	CPUHP_BRINGUP_CPU = 86,
	CPUHP_AP_IDLE_DEAD = 87,
	CPUHP_AP_OFFLINE = 88,
	CPUHP_AP_CACHECTRL_STARTING = 89,
	CPUHP_AP_SCHED_STARTING = 90,
	CPUHP_AP_RCUTREE_DYING = 91,
	CPUHP_AP_PERF_X86_STARTING = 106,
	CPUHP_AP_PERF_X86_AMD_IBS_STARTING = 107,
	CPUHP_AP_HYPERV_TIMER_STARTING = 132,
	CPUHP_AP_SMPCFD_DYING = 139,
	CPUHP_AP_HRTIMERS_DYING = 140,
	CPUHP_AP_TICK_DYING = 141,
	CPUHP_AP_ONLINE = 144,
	CPUHP_TEARDOWN_CPU = 145,
	CPUHP_AP_ONLINE_IDLE = 146,
	CPUHP_AP_HYPERV_ONLINE = 147,
	CPUHP_AP_KVM_ONLINE = 148,
	CPUHP_AP_SCHED_WAIT_EMPTY = 149,
	CPUHP_AP_SMPBOOT_THREADS = 150,
	CPUHP_AP_IRQ_AFFINITY_ONLINE = 151,
	CPUHP_AP_BLK_MQ_ONLINE = 152,
	CPUHP_AP_X86_INTEL_EPB_ONLINE = 154,
	CPUHP_AP_PERF_ONLINE = 155,
	CPUHP_AP_PERF_X86_ONLINE = 156,
	CPUHP_AP_PERF_X86_UNCORE_ONLINE = 157,
	CPUHP_AP_PERF_X86_RAPL_ONLINE = 160,
	CPUHP_AP_WATCHDOG_ONLINE = 187,
	CPUHP_AP_WORKQUEUE_ONLINE = 188,
	CPUHP_AP_RANDOM_ONLINE = 189,
	CPUHP_AP_RCUTREE_ONLINE = 190,
	CPUHP_AP_BASE_CACHEINFO_ONLINE = 191,
	CPUHP_AP_ONLINE_DYN = 192,
	CPUHP_AP_ONLINE_DYN_END = 232,
	CPUHP_AP_X86_HPET_ONLINE = 233,
	CPUHP_AP_X86_KVM_CLK_ONLINE = 234,
	CPUHP_AP_ACTIVE = 235,
	CPUHP_ONLINE = 236,
};

// Registers startup and teardown callbacks for a state; with invoke set the
// startup callback runs at once on every online processor. Returns the state
// (or a positive dynamic state number) or a negative error.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);

inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
				     int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

// Multi-instance states carry a list of these, embedded in their owners.
struct hlist_node;

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);

inline int cpuhp_setup_state(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
			     int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
inline void cpuhp_remove_state(enum cpuhp_state state) { __cpuhp_remove_state(state, true); }
inline void cpuhp_remove_state_nocalls(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
				   int (*startup)(unsigned int cpu, struct hlist_node *node),
				   int (*teardown)(unsigned int cpu, struct hlist_node *node))
{
	return __cpuhp_setup_state(state, name, false, reinterpret_cast<int (*)(unsigned int)>(reinterpret_cast<void (*)(void)>(startup)),
				   reinterpret_cast<int (*)(unsigned int)>(reinterpret_cast<void (*)(void)>(teardown)), true);
}
inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, true);
}
inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, true);
}

// The hot-plug engine.
int cpu_up(unsigned int cpu, enum cpuhp_state target);
int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target);
int cpuhp_get_state(unsigned int cpu);
void cpuhp_set_fail(unsigned int cpu, int state);
void boot_cpu_hotplug_init(void);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void cpus_read_lock(void);
int cpus_read_trylock(void);
void cpus_read_unlock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
inline void lockdep_assert_cpus_held(void) {}
extern bool cpuhp_tasks_frozen;
extern struct cpumask __cpu_active_mask;
void set_cpu_online(unsigned int cpu, bool online);

// Callbacks of the built-in states.
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);
int irq_affinity_online_cpu(unsigned int cpu);
int cpuhp_kick_ap_alive(unsigned int cpu);
int cpuhp_bringup_ap(unsigned int cpu);
int finish_cpu(unsigned int cpu);
int takedown_cpu(unsigned int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int sched_cpu_wait_empty(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);

// Records the SMT threads per core found and the most a core may have.
void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads);
