// The magic SysRq keys: a table of emergency commands indexed by key, the
// mask that enables groups of them, the "sysrq-trigger" file, and the
// reset-sequence parameters of the keyboard filter.
#include <kavro/compiler.h>
#include <kavro/console.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kstrtox.h>
#include <kavro/mmzone.h>
#include <kavro/mount.h>
#include <kavro/mutex.h>
#include <kavro/oom.h>
#include <kavro/panic.h>
#include <kavro/perf_event.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/rcupdate.h>
#include <kavro/reboot.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/spinlock.h>
#include <kavro/sysctl.h>
#include <kavro/sysrq.h>
#include <kavro/task_struct.h>
#include <kavro/tick.h>
#include <kavro/uaccess.h>
#include <kavro/vt.h>
#include <kavro/workqueue.h>
#include <kavro/dump_stack.h>
#include <x86/irq.h>
#include <x86/nmi.h>

#define MODULE_PARAM_PREFIX "sysrq."
#include <kavro/moduleparam.h>

namespace {

// The mask as the sysctl sets it; 1 enables every command.
int sysrq_enabled = 1;
bool sysrq_always_enabled;

constexpr int SYSRQ_SLOTS = 62;

bool sysrq_on() { return sysrq_enabled || sysrq_always_enabled; }

// Whether the mask allows a command with this mask bit.
bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

int sysrq_always_enabled_setup(char *)
{
	sysrq_always_enabled = true;
	pr_info("sysrq: sysrq always enabled.\n");
	return 1;
}

// ---- The commands ----

void sysrq_handle_loglevel(u8 key)
{
	const int level = key - '0';
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("sysrq: Loglevel set to %u\n", level);
	console_loglevel = level;
}
const struct sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
					       SYSRQ_ENABLE_LOG};

void sysrq_handle_reboot(u8)
{
	arch_local_irq_enable();
	emergency_restart();
}
const struct sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};

void sysrq_handle_crash(u8) { panic("sysrq triggered crash\n"); }
const struct sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};

// Every user process but init gets the signal from the kernel.
void send_sig_all(int sig)
{
	read_lock(&tasklist_lock);
	for (struct task_struct *p = next_task(init_task_ptr()); p != init_task_ptr(); p = next_task(p)) {
		if ((p->flags & PF_KTHREAD) || p->tgid == 1)
			continue;
		do_send_sig_info(sig, SEND_PRIV, p, PID_TGROUP);
	}
	read_unlock(&tasklist_lock);
}

void sysrq_handle_term(u8)
{
	send_sig_all(SIGTERM);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
const struct sysrq_key_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks",
					   SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_kill(u8)
{
	send_sig_all(SIGKILL);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
const struct sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks",
					   SYSRQ_ENABLE_SIGNAL};

// A forced kill (order -1) in the first node, in normal kernel context.
void moom_callback(struct work_item *)
{
	struct oom_control oc = {};
	oc.zonelist = &first_online_pgdat()->node_zonelists[0];
	oc.gfp_mask = GFP_KERNEL;
	oc.order = -1;
	mutex_lock(&oom_lock);
	if (!out_of_memory(&oc))
		pr_info("sysrq: OOM request ignored. No task eligible\n");
	mutex_unlock(&oom_lock);
}
struct work_item moom_work = {WORK_DATA_INIT, LIST_HEAD_INIT(moom_work.entry), moom_callback};

void sysrq_handle_moom(u8) { schedule_work(&moom_work); }
const struct sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
					   SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_thaw(u8) { emergency_thaw_all(); }
const struct sysrq_key_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
					   "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_SAK(u8) { vt_queue_SAK(fg_console); }
const struct sysrq_key_op sysrq_SAK_op = {sysrq_handle_SAK, "sak(k)", "SAK", SYSRQ_ENABLE_KEYBOARD};

void sysrq_handle_showallcpus(u8) { trigger_all_cpu_backtrace(); }
const struct sysrq_key_op sysrq_showallcpus_op = {sysrq_handle_showallcpus, "show-backtrace-all-active-cpus(l)",
						  "Show backtrace of all active CPUs", SYSRQ_ENABLE_DUMP};

void sysrq_handle_showmem(u8) { __show_mem(0, nullptr, MAX_NR_ZONES - 1); }
const struct sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
					      SYSRQ_ENABLE_DUMP};

void sysrq_handle_unrt(u8) { normalize_rt_tasks(); }
const struct sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
					   SYSRQ_ENABLE_RTNICE};

void sysrq_handle_showregs(u8)
{
	struct pt_regs *regs = in_hardirq() ? get_irq_regs() : nullptr;
	if (regs)
		show_regs(regs);
	perf_event_print_debug();
}
const struct sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs",
					       SYSRQ_ENABLE_DUMP};

void sysrq_handle_show_timers(u8) { sysrq_timer_list_show(); }
const struct sysrq_key_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
						  "Show clockevent devices & pending hrtimers (no others)", 0};

void sysrq_handle_unraw(u8) { vt_reset_unicode(fg_console); }
const struct sysrq_key_op sysrq_unraw_op = {sysrq_handle_unraw, "unraw(r)", "Keyboard mode set to system default",
					    SYSRQ_ENABLE_KEYBOARD};

void sysrq_handle_sync(u8) { emergency_sync(); }
const struct sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};

void sysrq_handle_showstate(u8)
{
	show_state_filter(0);
	show_all_workqueues();
}
const struct sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
						SYSRQ_ENABLE_DUMP};

void sysrq_handle_mountro(u8) { emergency_remount(); }
const struct sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
					      SYSRQ_ENABLE_REMOUNT};

void sysrq_handle_showstate_blocked(u8) { show_state_filter(TASK_UNINTERRUPTIBLE); }
const struct sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
							"Show Blocked State", SYSRQ_ENABLE_DUMP};

void sysrq_handle_replay_logs(u8) { console_try_replay_all(); }
const struct sysrq_key_op sysrq_replay_logs_op = {sysrq_handle_replay_logs, "replay-kernel-logs(R)",
						  "Replay kernel logs on consoles", SYSRQ_ENABLE_DUMP};

// Slots 0-9 for '0'-'9', 10-35 for 'a'-'z', 36-61 for 'A'-'Z'.
const struct sysrq_key_op *sysrq_key_table[SYSRQ_SLOTS] = {
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	nullptr,	     // a
	&sysrq_reboot_op,    // b
	&sysrq_crash_op,     // c
	nullptr,	     // d
	&sysrq_term_op,	     // e
	&sysrq_moom_op,	     // f
	nullptr,	     // g
	nullptr,	     // h: help
	&sysrq_kill_op,	     // i
	&sysrq_thaw_op,	     // j
	&sysrq_SAK_op,	     // k
	&sysrq_showallcpus_op, // l
	&sysrq_showmem_op,   // m
	&sysrq_unrt_op,	     // n
	nullptr,	     // o
	&sysrq_showregs_op,  // p
	&sysrq_show_timers_op, // q
	&sysrq_unraw_op,     // r
	&sysrq_sync_op,	     // s
	&sysrq_showstate_op, // t
	&sysrq_mountro_op,   // u
	nullptr,	     // v
	&sysrq_showstate_blocked_op, // w
	nullptr,	     // x
	nullptr,	     // y
	nullptr,	     // z
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // A-Q
	&sysrq_replay_logs_op, // R
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // S-Z
};
static_assert(sizeof(sysrq_key_table) / sizeof(sysrq_key_table[0]) == SYSRQ_SLOTS);

DEFINE_SPINLOCK(sysrq_key_table_lock);

// The slot of a key, or -1 for a key without one.
int sysrq_key_table_key2index(u8 key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	if (key >= 'A' && key <= 'Z')
		return key + 36 - 'A';
	return -1;
}

const struct sysrq_key_op *__sysrq_get_key_op(u8 key)
{
	const int i = sysrq_key_table_key2index(key);
	return i < 0 ? nullptr : rcu_dereference(sysrq_key_table[i]);
}

// Stores op in the key's slot when the slot holds remove_op.
int __sysrq_swap_key_ops(u8 key, const struct sysrq_key_op *insert_op, const struct sysrq_key_op *remove_op)
{
	int retval;
	spin_lock(&sysrq_key_table_lock);
	const int i = sysrq_key_table_key2index(key);
	if (i < 0) {
		// No slot: registering stores nothing, removing finds nothing.
		retval = insert_op ? 0 : -1;
	} else if (sysrq_key_table[i] == remove_op) {
		rcu_assign_pointer(sysrq_key_table[i], insert_op);
		retval = 0;
	} else {
		retval = -1;
	}
	spin_unlock(&sysrq_key_table_lock);
	// No handler of the old command may still be running on return.
	synchronize_rcu();
	return retval;
}

// ---- The trigger file ----

ssize_t write_sysrq_trigger(struct file *, const char __user *buf, size_t count, s64 *)
{
	bool bulk = false;
	for (size_t i = 0; i < count; i++) {
		char c;
		if (get_user(c, buf + i))
			return -EFAULT;
		if (c == '_')
			bulk = true;
		else
			__handle_sysrq(static_cast<u8>(c), false);
		if (!bulk)
			break;
	}
	return static_cast<ssize_t>(count);
}

s64 sysrq_trigger_lseek(struct file *, s64, int) { return 0; }

const struct proc_file_operations sysrq_trigger_proc_ops = {
	.proc_write = write_sysrq_trigger,
	.proc_lseek = sysrq_trigger_lseek,
};

// ---- The reset sequence of the keyboard filter ----

constexpr int SYSRQ_KEY_RESET_MAX = 20;
constexpr unsigned short KEY_MAX = 0x2ff;
unsigned short sysrq_reset_seq[SYSRQ_KEY_RESET_MAX];
unsigned int sysrq_reset_seq_len;
// Bumped by every change of the sequence; filters re-read it when theirs differs.
unsigned int sysrq_reset_seq_version = 1;
int sysrq_downtime_ms;

int sysrq_reset_seq_param_set(const char *buffer, const struct kernel_param *kp)
{
	unsigned long val;
	const int error = _kstrtoul(buffer, 0, &val);
	if (error < 0)
		return error;
	if (val > KEY_MAX)
		return -EINVAL;
	*static_cast<unsigned short *>(kp->arg) = static_cast<unsigned short>(val);
	sysrq_reset_seq_version++;
	return 0;
}

const struct kernel_param_ops param_ops_sysrq_reset_seq = {
	.set = sysrq_reset_seq_param_set,
	.get = param_get_ushort,
};
using param_type_sysrq_reset_seq = unsigned short;

const struct ctl_table sysrq_sysctl_table[] = {
	{"sysrq", nullptr, sizeof(int), 0644, sysrq_sysctl_handler, nullptr, nullptr, nullptr},
};

int sysrq_init()
{
	__register_sysctl_init("kernel", sysrq_sysctl_table, "sysrq_sysctl_table", 1);
	if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
		pr_err("sysrq: Failed to register proc interface\n");
	return 0;
}

} // namespace

module_param_array_named(reset_seq, sysrq_reset_seq, sysrq_reset_seq, &sysrq_reset_seq_len, 0644);
module_param_named(sysrq_downtime_ms, sysrq_downtime_ms, int, 0644);
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);
device_initcall(sysrq_init);

const u8 sysrq_xlate[SYSRQ_KEY_CODES] = {
	0, 0x1b, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 0x7f, '\t',		 // 0-15
	'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', '\r', 0, 'a', 's',		 // 16-31
	'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',		 // 32-47
	'b', 'n', 'm', ',', '.', '/', 0, '*', 0, ' ', 0, 0x81, 0x82, 0x83, 0x84, 0x85,		 // 48-63
	0x86, 0x87, 0x88, 0x89, 0x8a, 0, 0, '7', '8', '9', '-', '4', '5', '6', '+', '1',	 // 64-79
	'2', '3', '0', 0x7f, 0, 0, 0x8b, 0x8c, 0, 0, 0, 0, 0, 0, 0, 0,				 // 80-95
	0, 0, '\r', 0, '/',									 // 96-100
};

void __handle_sysrq(u8 key, bool check_mask)
{
	const bool suppressed = printk_suppressed;
	printk_suppressed = false;
	rcu_read_lock();
	// The header line is always seen; the level comes back before the
	// handler runs, so that a new level set by it persists.
	const int orig_log_level = console_loglevel;
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;

	const struct sysrq_key_op *op_p = __sysrq_get_key_op(key);
	if (op_p) {
		if (!check_mask || sysrq_on_mask(op_p->enable_mask)) {
			pr_info("sysrq: %s\n", op_p->action_msg);
			console_loglevel = orig_log_level;
			op_p->handler(key);
		} else {
			pr_info("sysrq: This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
	} else {
		pr_info("sysrq: HELP : ");
		for (int i = 0; i < SYSRQ_SLOTS; i++) {
			const struct sysrq_key_op *op = sysrq_key_table[i];
			if (!op)
				continue;
			bool listed = false;
			for (int j = 0; j < i && !listed; j++)
				listed = sysrq_key_table[j] == op;
			if (!listed)
				pr_cont("%s ", op->help_msg);
		}
		pr_cont("\n");
		console_loglevel = orig_log_level;
	}
	rcu_read_unlock();
	printk_suppressed = suppressed;
}

void handle_sysrq(u8 key)
{
	if (sysrq_on())
		__handle_sysrq(key, true);
}

int sysrq_mask(void) { return sysrq_always_enabled ? 1 : sysrq_enabled; }

int sysrq_toggle_support(int enable_mask)
{
	// No keyboard reaches the input filter yet: only the mask changes.
	sysrq_enabled = enable_mask;
	return 0;
}

int register_sysrq_key(u8 key, const struct sysrq_key_op *op) { return __sysrq_swap_key_ops(key, op, nullptr); }

int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op) { return __sysrq_swap_key_ops(key, nullptr, op); }
