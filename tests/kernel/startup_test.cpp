// Start-up as the tests see it from process 1: the initcall levels ran in
// order, each after its own parameter pass, a blacklisted initcall never
// ran, do_one_initcall repairs what an initcall leaves unbalanced, and the
// first kernel threads exist.
#define MODULE_PARAM_PREFIX "ktstartup."
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/moduleparam.h>
#include <kavro/preempt.h>
#include <kavro/rcupdate.h>
#include <kavro/string.h>
#include <kavro/system_state.h>
#include <kavro/task_struct.h>
#include <kavro/workqueue.h>
#include <kavro/kthread.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[];

namespace {
// The levels in the order their test initcalls ran: -1 for early.
int ran_levels[16];
int nr_ran;
// A parameter applied at the device level (6), and what the fs and device
// initcalls saw of it.
int devparam;
int devparam_seen_at_fs = -1, devparam_seen_at_device = -1;
bool blacklisted_ran;

void record(int level)
{
	if (nr_ran < static_cast<int>(sizeof(ran_levels) / sizeof(ran_levels[0])))
		ran_levels[nr_ran++] = level;
}
} // namespace

__level_param_cb(devparam, &param_ops_int, &devparam, 0644, 6);

int ktest_startup_early(void) { record(-1); return 0; }
int ktest_startup_pure(void) { record(0); return 0; }
int ktest_startup_core(void) { record(1); return 0; }
int ktest_startup_postcore(void) { record(2); return 0; }
int ktest_startup_arch(void) { record(3); return 0; }
int ktest_startup_subsys(void) { record(4); return 0; }
int ktest_startup_fs(void)
{
	record(5);
	devparam_seen_at_fs = devparam;
	return 0;
}
int ktest_startup_device(void)
{
	record(6);
	devparam_seen_at_device = devparam;
	return 0;
}
// Its error is only reported with initcall_debug; start-up goes on.
int ktest_startup_late(void) { record(7); return -ENODEV; }
int ktest_startup_blacklisted(void)
{
	blacklisted_ran = true;
	return 0;
}

early_initcall(ktest_startup_early);
pure_initcall(ktest_startup_pure);
core_initcall(ktest_startup_core);
postcore_initcall(ktest_startup_postcore);
arch_initcall(ktest_startup_arch);
subsys_initcall(ktest_startup_subsys);
fs_initcall(ktest_startup_fs);
device_initcall(ktest_startup_device);
late_initcall(ktest_startup_late);
device_initcall(ktest_startup_blacklisted);

namespace {
char captured[2048];
unsigned captured_len;

void capture_write(struct console *, const char *s, unsigned n)
{
	while (n-- && captured_len < sizeof(captured) - 1)
		captured[captured_len++] = *s++;
	captured[captured_len] = 0;
}
// Enabled by its owner, so that it registers beside the system console.
struct console capture_console = {"capture", capture_write, CON_ENABLED, 0, nullptr, nullptr};

int entered;
int counts_entry(void)
{
	entered++;
	return 7;
}

int leaves_irqs_off_and_preempt_raised(void)
{
	entered++;
	__preempt_count_add(1);
	arch_local_irq_disable();
	return 3;
}

bool level_table_decodes_into_text(const initcall_entry_t *from, const initcall_entry_t *to)
{
	for (const initcall_entry_t *e = from; e < to; e++) {
		const auto fn = reinterpret_cast<unsigned long>(initcall_from_entry(e));
		const bool in_text = fn >= reinterpret_cast<unsigned long>(_stext) &&
				     fn < reinterpret_cast<unsigned long>(_etext);
		const bool in_init = fn >= reinterpret_cast<unsigned long>(_sinittext) &&
				     fn < reinterpret_cast<unsigned long>(_einittext);
		if (!in_text && !in_init)
			return false;
	}
	return true;
}

struct task_struct *task_named(const char *comm)
{
	for (int pid = 1; pid < 256; pid++) {
		struct task_struct *p = find_task_by_vpid(pid);
		if (p && !strcmp(p->comm, comm))
			return p;
	}
	return nullptr;
}
} // namespace

// Booted with "initcall_blacklist=ktest_startup_blacklisted ktstartup.devparam=7".
KTEST(startup, initcall_levels_run_in_order_after_their_parameter_pass)
{
	const int expected[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7};
	KEXPECT_EQ(nr_ran, 9);
	for (int i = 0; i < 9 && i < nr_ran; i++)
		KEXPECT_EQ(ran_levels[i], expected[i]);
	// The level-6 parameter was still unset when level 5 ran.
	KEXPECT_EQ(devparam_seen_at_fs, 0);
	KEXPECT_EQ(devparam_seen_at_device, 7);

	const initcall_entry_t *bounds[] = {__initcall_start, __initcall0_start, __initcall1_start,
					    __initcall2_start, __initcall3_start, __initcall4_start,
					    __initcall5_start, __initcall6_start, __initcall7_start,
					    __initcall_end};
	for (unsigned i = 0; i + 1 < sizeof(bounds) / sizeof(bounds[0]); i++) {
		KEXPECT_LE(bounds[i], bounds[i + 1]);
		KEXPECT_TRUE(level_table_decodes_into_text(bounds[i], bounds[i + 1]));
	}
}

KTEST(startup, blacklisted_initcall_is_never_entered)
{
	KEXPECT_FALSE(blacklisted_ran);
	KEXPECT_TRUE(initcall_blacklisted(ktest_startup_blacklisted));
	KEXPECT_FALSE(initcall_blacklisted(ktest_startup_device));
	KEXPECT_EQ(do_one_initcall(ktest_startup_blacklisted), -EPERM);
	KEXPECT_FALSE(blacklisted_ran);
}

KTEST(startup, do_one_initcall_repairs_interrupts_and_preemption)
{
	entered = 0;
	captured_len = 0;
	captured[0] = 0;
	const unsigned int before = preempt_count();
	register_console(&capture_console);
	// What registration itself printed is not the initcalls' doing.
	captured_len = 0;
	captured[0] = 0;
	KEXPECT_EQ(do_one_initcall(counts_entry), 7);
	const unsigned clean_len = captured_len;
	KEXPECT_EQ(do_one_initcall(leaves_irqs_off_and_preempt_raised), 3);
	unregister_console(&capture_console);

	KEXPECT_EQ(entered, 2);
	KEXPECT_EQ(clean_len, 0u);
	KEXPECT_EQ(preempt_count(), before);
	KEXPECT_FALSE(arch_irqs_disabled());
	// One warning naming both faults, in that order.
	const char *w = strstr(captured, "initcall leaves_irqs_off_and_preempt_raised");
	KEXPECT_TRUE(w != nullptr);
	KEXPECT_TRUE(strstr(captured, "returned with preemption imbalance disabled interrupts") != nullptr);
	KEXPECT_TRUE(strstr(w ? w + 1 : captured, "initcall leaves_irqs_off") == nullptr);
}

KTEST(startup, tests_run_in_process_one_with_the_first_threads_up)
{
	KEXPECT_EQ(current->pid, 1);
	KEXPECT_EQ(static_cast<int>(system_state), static_cast<int>(SYSTEM_SCHEDULING));
	KEXPECT_FALSE(arch_irqs_disabled());
	KEXPECT_TRUE(kthreadd_task != nullptr);
	KEXPECT_EQ(kthreadd_task ? kthreadd_task->pid : 0, 2);
	KEXPECT_TRUE(kthreadd_task && !strcmp(kthreadd_task->comm, "kthreadd"));
	// Threads the early initcalls and the workqueue start-up made.
	KEXPECT_TRUE(task_named("rcu_sched") != nullptr);
	KEXPECT_TRUE(task_named("ksoftirqd/0") != nullptr);
}

namespace {
int rcu_cb_ran, work_ran;
struct rcu_callback one_cb;
void note_rcu_cb(struct rcu_callback *) { rcu_cb_ran++; }
void note_work(struct work_item *) { work_ran++; }
} // namespace

// Grace periods are driven by the "rcu_sched" kthread and work items run in
// worker threads, while process 1 sleeps.
KTEST(startup, rcu_and_workqueues_serve_process_context)
{
	const unsigned long cookie = get_state_synchronize_rcu();
	KEXPECT_FALSE(poll_state_synchronize_rcu(cookie));
	synchronize_rcu();
	// When the cookie was taken during a grace period, the one just waited
	// for may have merged into that period of the polled counter; the next
	// grace period always completes the cookie.
	cond_synchronize_rcu(cookie);
	KEXPECT_TRUE(poll_state_synchronize_rcu(cookie));
	rcu_cb_ran = 0;
	call_rcu(&one_cb, note_rcu_cb);
	rcu_barrier();
	KEXPECT_EQ(rcu_cb_ran, 1);

	static struct work_item w;
	work_ran = 0;
	INIT_WORK(&w, note_work);
	KEXPECT_TRUE(queue_work(system_wq, &w));
	KEXPECT_TRUE(flush_work(&w));
	KEXPECT_EQ(work_ran, 1);
	KEXPECT_TRUE(task_named("kworker/0:0") != nullptr || task_named("kworker/0:0H") != nullptr);
}

namespace {
int entered_any_console_initcall;
// Set by a console initcall of this image: console_init runs those while
// start_kernel still boots, before the scheduler and any initcall level.
int console_initcall_order, state_at_console_initcall = -1;
int ktest_console_setup(void)
{
	console_initcall_order = ++entered_any_console_initcall;
	state_at_console_initcall = system_state;
	return 0;
}
} // namespace
console_initcall(ktest_console_setup);

KTEST(startup, console_initcalls_run_once_during_start_up)
{
	KEXPECT_EQ(console_initcall_order, 1);
	KEXPECT_EQ(entered_any_console_initcall, 1);
	KEXPECT_EQ(state_at_console_initcall, static_cast<int>(SYSTEM_BOOTING));
}
