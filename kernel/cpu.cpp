// CPU hot-plug: the numbered ladder of states a CPU climbs to come online
// and descends to go offline, the engine that walks it with rollback on
// failure, the per-CPU hot-plug threads, and the registration of states and
// instances.
#include <x86/cpufeature.h>
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>
#include <kavro/tick.h>
#include <x86/io.h>

struct cpumask __cpu_active_mask = {{0x1}};
bool cpuhp_tasks_frozen;

namespace {
constexpr int CPUHP_STATES = CPUHP_ONLINE + 1;
using cb_single = int (*)(unsigned int cpu);
using cb_multi = int (*)(unsigned int cpu, struct hlist_node *node);

struct cpuhp_step {
	const char *name;
	cb_single startup;
	cb_single teardown;
	struct hlist_head list;
	bool not_a_target;
	bool per_instance;
};

struct cpuhp_cpu_state {
	enum cpuhp_state state;
	enum cpuhp_state target;
	enum cpuhp_state fail;
	struct task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	struct hlist_node *node;
	struct hlist_node *last;
	enum cpuhp_state single_state;
	int result;
	atomic_t bringup_sync_state;
	struct completion climb_done;
	struct completion descend_done;
	bool completions_ready;
};

// The boot CPU is online from the start.
struct cpuhp_cpu_state cpuhp_state_rec[NR_CPUS] = {
	{.state = CPUHP_ONLINE, .target = CPUHP_ONLINE, .fail = CPUHP_INVALID},
	{.state = CPUHP_OFFLINE, .target = CPUHP_OFFLINE, .fail = CPUHP_INVALID},
	{.state = CPUHP_OFFLINE, .target = CPUHP_OFFLINE, .fail = CPUHP_INVALID},
	{.state = CPUHP_OFFLINE, .target = CPUHP_OFFLINE, .fail = CPUHP_INVALID},
};
static_assert(NR_CPUS == 4, "one record per CPU above");
struct task_struct *cpuhp_threads[NR_CPUS];

struct cpuhp_step cpuhp_hp_states[CPUHP_STATES];
bool cpuhp_table_ready;

DEFINE_MUTEX(cpu_add_remove_lock);
DEFINE_MUTEX(cpuhp_state_mutex);

// The hot-plug lock: readers count, a writer excludes them.
DEFINE_MUTEX(cpu_hotplug_writer);
atomic_t cpu_hotplug_readers;
int cpu_hotplug_writer_active;

void cpuhp_init_table()
{
	if (cpuhp_table_ready)
		return;
	cpuhp_table_ready = true;
	struct {
		int nr;
		const char *name;
		cb_single startup, teardown;
		bool not_a_target;
	} const initial[] = {
		{CPUHP_OFFLINE, "offline", nullptr, nullptr, false},
		{CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads, nullptr, true},
		{CPUHP_PERF_PREPARE, "perf:prepare", nullptr, nullptr, false},
		{CPUHP_RANDOM_PREPARE, "random:prepare", random_prepare_cpu, nullptr, false},
		{CPUHP_WORKQUEUE_PREP, "workqueue:prepare", workqueue_prepare_cpu, nullptr, false},
		{CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimers_prepare_cpu, nullptr, false},
		{CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu, false},
		{CPUHP_RELAY_PREPARE, "relay:prepare", nullptr, nullptr, false},
		{CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu, false},
		{CPUHP_TIMERS_PREPARE, "timers:prepare", timers_prepare_cpu, timers_dead_cpu, false},
		{CPUHP_BP_KICK_AP, "cpu:kick_ap", cpuhp_kick_ap_alive, nullptr, false},
		{CPUHP_BRINGUP_CPU, "cpu:bringup", cpuhp_bringup_ap, finish_cpu, true},
		{CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr, false},
		{CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, true},
		{CPUHP_AP_SCHED_STARTING, "sched:starting", sched_cpu_starting, sched_cpu_dying, false},
		{CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", nullptr, rcutree_dying_cpu, false},
		{CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, smpcfd_dying_cpu, false},
		{CPUHP_AP_HRTIMERS_DYING, "hrtimers:dying", hrtimers_cpu_starting, hrtimers_cpu_dying, false},
		{CPUHP_AP_TICK_DYING, "tick:dying", nullptr, tick_cpu_dying, false},
		{CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr, false},
		{CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, takedown_cpu, true},
		{CPUHP_AP_SCHED_WAIT_EMPTY, "sched:waitempty", nullptr, sched_cpu_wait_empty, false},
		{CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads,
		 false},
		{CPUHP_AP_IRQ_AFFINITY_ONLINE, "irq/affinity:online", irq_affinity_online_cpu, nullptr, false},
		{CPUHP_AP_PERF_ONLINE, "perf:online", nullptr, nullptr, false},
		{CPUHP_AP_WATCHDOG_ONLINE, "lockup_detector:online", nullptr, nullptr, false},
		{CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_cpu, workqueue_offline_cpu, false},
		{CPUHP_AP_RANDOM_ONLINE, "random:online", random_online_cpu, nullptr, false},
		{CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu, false},
		{CPUHP_AP_ACTIVE, "sched:active", sched_cpu_activate, sched_cpu_deactivate, false},
		{CPUHP_ONLINE, "online", nullptr, nullptr, false},
	};
	for (const auto &e : initial) {
		struct cpuhp_step *sp = &cpuhp_hp_states[e.nr];
		sp->name = e.name;
		sp->startup = e.startup;
		sp->teardown = e.teardown;
		sp->not_a_target = e.not_a_target;
	}
}

struct cpuhp_step *cpuhp_get_step(int state)
{
	cpuhp_init_table();
	return &cpuhp_hp_states[state];
}

bool cpuhp_step_empty(bool bringup, struct cpuhp_step *step) { return bringup ? !step->startup : !step->teardown; }

bool cpuhp_is_ap_state(int state) { return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU; }
bool cpuhp_is_atomic_state(int state) { return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE; }

int call_single(cb_single fn, unsigned int cpu) { return fn(cpu); }
int call_multi(cb_single fn, unsigned int cpu, struct hlist_node *node)
{
	return reinterpret_cast<cb_multi>(reinterpret_cast<void (*)(void)>(fn))(cpu, node);
}

int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node,
			  struct hlist_node **lastp)
{
	struct cpuhp_cpu_state *st = &cpuhp_state_rec[cpu];
	struct cpuhp_step *step = cpuhp_get_step(state);

	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		return -EAGAIN;
	}
	if (cpuhp_step_empty(bringup, step)) {
		WARN_ON_ONCE(1);
		return 0;
	}
	cb_single cb = bringup ? step->startup : step->teardown;
	if (!step->per_instance)
		return call_single(cb, cpu);
	if (node)
		return call_multi(cb, cpu, node);

	int ret = 0;
	struct hlist_node *failed = nullptr;
	for (struct hlist_node *n = step->list.first; n; n = n->next) {
		if (lastp && *lastp && n == *lastp)
			break;
		ret = call_multi(cb, cpu, n);
		if (ret) {
			if (lastp) {
				*lastp = n;
				return ret;
			}
			failed = n;
			break;
		}
	}
	if (!failed) {
		if (lastp)
			*lastp = nullptr;
		return 0;
	}
	// Undo the instances that had succeeded, in list order.
	cb_single undo = bringup ? step->teardown : step->startup;
	if (undo) {
		for (struct hlist_node *n = step->list.first; n && n != failed; n = n->next)
			WARN_ON_ONCE(call_multi(undo, cpu, n));
	}
	return ret;
}

bool cpuhp_next_state(bool bringup, int *state_to_run, struct cpuhp_cpu_state *st, int target)
{
	do {
		if (bringup) {
			if (st->state >= target)
				return false;
			*state_to_run = st->state = static_cast<enum cpuhp_state>(st->state + 1);
		} else {
			if (st->state <= target)
				return false;
			*state_to_run = st->state;
			st->state = static_cast<enum cpuhp_state>(st->state - 1);
		}
	} while (cpuhp_step_empty(bringup, cpuhp_get_step(*state_to_run)));
	return true;
}

int __cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st, int target,
				  bool nofail)
{
	int state, err = 0;

	while (cpuhp_next_state(bringup, &state, st, target)) {
		int ret = cpuhp_invoke_callback(cpu, state, bringup, nullptr, nullptr);
		if (!ret)
			continue;
		if (nofail) {
			pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
				cpuhp_get_step(state)->name, state, ret);
			err = ret;
		} else {
			return ret;
		}
	}
	return err;
}

enum cpuhp_state cpuhp_set_state(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	const bool bringup = st->state < target;

	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = bringup;
	if (cpumask_test_cpu(cpu, cpu_dying_mask) != !bringup) {
		if (bringup)
			cpumask_clear_cpu(cpu, &__cpu_dying_mask);
		else
			cpumask_set_cpu(cpu, &__cpu_dying_mask);
	}
	return prev_state;
}

void cpuhp_reset_state(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state prev_state)
{
	const bool bringup = !st->bringup;

	st->target = prev_state;
	if (st->rollback)
		return;
	st->rollback = true;
	if (!st->last) {
		if (st->bringup)
			st->state = static_cast<enum cpuhp_state>(st->state - 1);
		else
			st->state = static_cast<enum cpuhp_state>(st->state + 1);
	}
	st->bringup = bringup;
	if (bringup)
		cpumask_clear_cpu(cpu, &__cpu_dying_mask);
	else
		cpumask_set_cpu(cpu, &__cpu_dying_mask);
}

void cpuhp_init_completions(struct cpuhp_cpu_state *st)
{
	if (!st->completions_ready) {
		init_completion(&st->climb_done);
		init_completion(&st->descend_done);
		st->completions_ready = true;
	}
}

void __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	smp_mb();
	st->should_run = true;
	wake_up_process(st->thread);
	wait_for_completion(st->bringup ? &st->climb_done : &st->descend_done);
}

int cpuhp_kick_ap(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);

	__cpuhp_kick_ap(st);
	int ret = st->result;
	if (ret) {
		cpuhp_reset_state(cpu, st, prev_state);
		__cpuhp_kick_ap(st);
	}
	return ret;
}

// Whether the hot-plug thread exists to take a request for this CPU.
bool cpuhp_thread_ready(unsigned int cpu) { return cpuhp_state_rec[cpu].thread != nullptr; }

int cpuhp_invoke_ap_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = &cpuhp_state_rec[cpu];

	if (!cpu_online(cpu))
		return 0;
	if (!cpuhp_thread_ready(cpu))
		return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	st->rollback = false;
	st->last = nullptr;
	st->node = node;
	st->bringup = bringup;
	st->single = true;
	st->single_state = static_cast<enum cpuhp_state>(state);
	__cpuhp_kick_ap(st);
	int ret = st->result;
	if (ret && st->last) {
		st->rollback = true;
		st->bringup = !bringup;
		__cpuhp_kick_ap(st);
	}
	st->node = st->last = nullptr;
	return ret;
}

int cpuhp_issue_call(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);

	if (cpuhp_step_empty(bringup, sp))
		return 0;
	if (cpuhp_is_ap_state(state))
		return cpuhp_invoke_ap_callback(cpu, state, bringup, node);
	int ret = cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	BUG_ON(ret && !bringup);
	return ret;
}

void cpuhp_rollback_install(unsigned int failedcpu, int state, struct hlist_node *node)
{
	unsigned int cpu;

	for_each_present_cpu(cpu) {
		if (cpu >= failedcpu)
			break;
		if (cpuhp_state_rec[cpu].state >= state)
			cpuhp_issue_call(cpu, state, false, node);
	}
}

int cpuhp_reserve_state(int state)
{
	int i, end;

	if (state == CPUHP_AP_ONLINE_DYN) {
		i = CPUHP_AP_ONLINE_DYN;
		end = CPUHP_AP_ONLINE_DYN_END;
	} else {
		i = CPUHP_BP_PREPARE_DYN;
		end = CPUHP_BP_PREPARE_DYN_END;
	}
	for (; i <= end; i++) {
		if (!cpuhp_hp_states[i].name)
			return i;
	}
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

int cpuhp_store_callbacks(int state, const char *name, cb_single startup, cb_single teardown, bool multi_instance)
{
	int ret = 0;

	// A name asks for a slot; clearing (no name) names the slot itself,
	// which may be the first dynamic one.
	if (name && (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN)) {
		ret = cpuhp_reserve_state(state);
		if (ret < 0)
			return ret;
		state = ret;
	}
	struct cpuhp_step *sp = cpuhp_get_step(state);
	if (name && sp->name)
		return -EBUSY;
	sp->startup = startup;
	sp->teardown = teardown;
	sp->name = name;
	sp->per_instance = multi_instance;
	sp->list.first = nullptr;
	return ret;
}

void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = &cpuhp_state_rec[cpu];
	const bool bringup = st->bringup;
	int state;

	if (WARN_ON_ONCE(!st->should_run))
		return;
	smp_mb();
	if (st->single) {
		state = st->single_state;
		st->should_run = false;
	} else {
		st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
		if (!st->should_run)
			goto end;
	}
	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		unsigned long flags = irqflags::save();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		irqflags::restore(flags);
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}
	if (st->result) {
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}
end:
	if (!st->should_run)
		complete(bringup ? &st->climb_done : &st->descend_done);
}

int cpuhp_should_run(unsigned int cpu) { return cpuhp_state_rec[cpu].should_run; }

void cpuhp_create(unsigned int cpu) { cpuhp_init_completions(&cpuhp_state_rec[cpu]); }

struct smp_hotplug_thread cpuhp_threads_desc = {
	.store = cpuhp_threads,
	.run_test = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};
} // namespace

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

void cpus_read_lock(void)
{
	for (;;) {
		atomic_inc(&cpu_hotplug_readers);
		if (!__atomic_load_n(&cpu_hotplug_writer_active, __ATOMIC_ACQUIRE))
			return;
		atomic_dec(&cpu_hotplug_readers);
		while (__atomic_load_n(&cpu_hotplug_writer_active, __ATOMIC_ACQUIRE))
			cpu_relax();
	}
}

int cpus_read_trylock(void)
{
	atomic_inc(&cpu_hotplug_readers);
	if (!__atomic_load_n(&cpu_hotplug_writer_active, __ATOMIC_ACQUIRE))
		return 1;
	atomic_dec(&cpu_hotplug_readers);
	return 0;
}

void cpus_read_unlock(void) { atomic_dec(&cpu_hotplug_readers); }

void cpus_write_lock(void)
{
	mutex_lock(&cpu_hotplug_writer);
	__atomic_store_n(&cpu_hotplug_writer_active, 1, __ATOMIC_SEQ_CST);
	while (atomic_read(&cpu_hotplug_readers))
		cpu_relax();
}

void cpus_write_unlock(void)
{
	__atomic_store_n(&cpu_hotplug_writer_active, 0, __ATOMIC_RELEASE);
	mutex_unlock(&cpu_hotplug_writer);
}

void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

int cpuhp_get_state(unsigned int cpu) { return cpu < NR_CPUS ? cpuhp_state_rec[cpu].state : CPUHP_INVALID; }

void cpuhp_set_fail(unsigned int cpu, int state)
{
	if (cpu < NR_CPUS)
		cpuhp_state_rec[cpu].fail = static_cast<enum cpuhp_state>(state);
}

void boot_cpu_hotplug_init(void)
{
	cpuhp_init_table();
	for (auto &st : cpuhp_state_rec)
		st.fail = CPUHP_INVALID;
	const unsigned int cpu = smp_processor_id();
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	cpuhp_state_rec[cpu].state = CPUHP_ONLINE;
	cpuhp_state_rec[cpu].target = CPUHP_ONLINE;
}

int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = &cpuhp_state_rec[cpu];
	int ret = 0;

	cpus_write_lock();
	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;
	if (st->state == CPUHP_OFFLINE) {
		struct task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle)) {
			ret = static_cast<int>(PTR_ERR(idle));
			goto out;
		}
	}
	cpuhp_tasks_frozen = tasks_frozen;
	{
		enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);
		if (st->state > CPUHP_BRINGUP_CPU) {
			ret = cpuhp_kick_ap(cpu, st, st->target);
			if (ret)
				goto out;
		}
		const int reach = target < CPUHP_BRINGUP_CPU ? target : CPUHP_BRINGUP_CPU;
		ret = __cpuhp_invoke_callback_range(true, cpu, st, reach, false);
		if (ret) {
			cpuhp_reset_state(cpu, st, prev_state);
			if (__cpuhp_invoke_callback_range(false, cpu, st, prev_state, true))
				WARN_ON(1);
		}
	}
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	if (cpu >= NR_CPUS || !cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	cpu_maps_update_begin();
	int err = _cpu_up(cpu, 0, target);
	cpu_maps_update_done();
	return err;
}

int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = &cpuhp_state_rec[cpu];
	int ret = 0;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;
	cpus_write_lock();
	cpuhp_tasks_frozen = tasks_frozen;
	{
		enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);
		if (st->state > CPUHP_TEARDOWN_CPU) {
			st->target = target > CPUHP_TEARDOWN_CPU ? target : CPUHP_TEARDOWN_CPU;
			ret = cpuhp_kick_ap(cpu, st, st->target);
			if (ret)
				goto out;
			if (st->state > CPUHP_TEARDOWN_CPU)
				goto out;
			st->target = target;
		}
		ret = __cpuhp_invoke_callback_range(false, cpu, st, target, false);
		if (ret && st->state < prev_state) {
			cpuhp_reset_state(cpu, st, prev_state);
			if (st->state == CPUHP_TEARDOWN_CPU)
				__cpuhp_kick_ap(st);
			else if (st->state < CPUHP_TEARDOWN_CPU && __cpuhp_invoke_callback_range(true, cpu, st, prev_state < CPUHP_BRINGUP_CPU ? prev_state : CPUHP_BRINGUP_CPU, false))
				WARN(1, "DEAD callback error for CPU%d", cpu);
		}
	}
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target)
{
	// The requester must not run on the CPU going down; with one task
	// and no migration yet, only other CPUs can be taken down.
	if (cpu == smp_processor_id())
		return -EBUSY;
	return _cpu_down(cpu, 0, target);
}

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke, cb_single startup,
				   cb_single teardown, bool multi_instance)
{
	unsigned int cpu;
	int ret = 0;

	if (state < CPUHP_OFFLINE + 1 || state > CPUHP_AP_ACTIVE || !name)
		return -EINVAL;
	mutex_lock(&cpuhp_state_mutex);
	ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	const bool dynstate = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
	if (ret > 0 && dynstate) {
		state = static_cast<enum cpuhp_state>(ret);
		ret = 0;
	}
	if (ret || !invoke || !startup)
		goto out;
	for_each_present_cpu(cpu) {
		if (cpuhp_state_rec[cpu].state < state)
			continue;
		ret = cpuhp_issue_call(cpu, state, true, nullptr);
		if (ret) {
			if (teardown)
				cpuhp_rollback_install(cpu, state, nullptr);
			cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
			goto out;
		}
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	if (!ret && dynstate)
		return state;
	return ret;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, cb_single startup,
			cb_single teardown, bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	unsigned int cpu;

	BUG_ON(state < CPUHP_OFFLINE + 1 || state > CPUHP_AP_ACTIVE);
	mutex_lock(&cpuhp_state_mutex);
	if (sp->per_instance && sp->list.first) {
		WARN(1, "Error: Removing state %d which has instances left.\n", state);
		goto remove;
	}
	if (!invoke || !sp->teardown)
		goto remove;
	for_each_present_cpu(cpu) {
		if (cpuhp_state_rec[cpu].state >= state)
			cpuhp_issue_call(cpu, state, false, nullptr);
	}
remove:
	cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	unsigned int cpu;
	int ret = 0;

	if (!sp->per_instance)
		return -EINVAL;
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && sp->startup) {
		for_each_present_cpu(cpu) {
			if (cpuhp_state_rec[cpu].state < state)
				continue;
			ret = cpuhp_issue_call(cpu, state, true, node);
			if (ret) {
				if (sp->teardown)
					cpuhp_rollback_install(cpu, state, node);
				goto unlock;
			}
		}
	}
	hlist_add_head(node, &sp->list);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	cpus_read_lock();
	int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	unsigned int cpu;

	BUG_ON(state < CPUHP_OFFLINE + 1 || state > CPUHP_AP_ACTIVE);
	if (!sp->per_instance)
		return -EINVAL;
	cpus_read_lock();
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && sp->teardown) {
		for_each_present_cpu(cpu) {
			if (cpuhp_state_rec[cpu].state >= state)
				cpuhp_issue_call(cpu, state, false, node);
		}
	}
	__hlist_del(node);
	node->next = nullptr;
	node->pprev = nullptr;
	mutex_unlock(&cpuhp_state_mutex);
	cpus_read_unlock();
	return 0;
}

namespace {
int cpuhp_threads_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		cpuhp_init_completions(&cpuhp_state_rec[cpu]);
	int ret = smpboot_register_percpu_thread(&cpuhp_threads_desc);
	if (!ret) {
		for_each_possible_cpu(cpu)
			cpuhp_state_rec[cpu].thread = cpuhp_threads[cpu];
		if (cpuhp_threads[smp_processor_id()])
			kthread_unpark(cpuhp_threads[smp_processor_id()]);
	}
	return ret;
}
} // namespace
early_initcall(cpuhp_threads_init);
