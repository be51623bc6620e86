// Bringing the machine down on request: the reboot system call, restart,
// halt and power-off, the reboot notifier chain and the four sys-off
// handler lists through which drivers and firmware code take part.
#include <kavro/sched_signal.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/devres.h>
#include <kavro/jiffies.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/panic.h>
#include <kavro/pid_namespace.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/system_state.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/umh.h>
#include <kavro/workqueue.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#include "panic_internal.h"

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_default = 1;
int reboot_cpu;
int reboot_force;
int C_A_D = 1;
int panic_reboot_mode = REBOOT_UNDEFINED;
void (*pm_power_off)(void);

struct sys_off_record {
	struct notifier_entry nb;
	int (*sys_off_cb)(struct sys_off_data *data);
	void *cb_data;
	enum sys_off_mode mode;
	bool blocking;
	void *list;
	struct device *dev;
};

namespace {

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
ATOMIC_NOTIFIER_HEAD(power_off_handler_list);
BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);

// Serialises reboot with suspend.
DEFINE_MUTEX(system_transition_mutex);

bool poweroff_force;

// The platform power-off slot: one static handler, claimed by setting its
// data (the platform's function) with an atomic exchange.
struct sys_off_record platform_sys_off_handler;

char poweroff_cmd[256] = "/sbin/poweroff";
const char reboot_cmd[] = "/sbin/reboot";

// Marks the platform slot busy when its user gave no data.
void *const PLATFORM_SLOT_BUSY = &platform_sys_off_handler;

int sys_off_notify(struct notifier_entry *nb, unsigned long mode, void *cmd)
{
	struct sys_off_record *handler = container_of(nb, struct sys_off_record, nb);
	struct sys_off_data data = {};

	data.cb_data = handler == PLATFORM_SLOT_BUSY && handler->cb_data == PLATFORM_SLOT_BUSY ? nullptr
											       : handler->cb_data;
	data.mode = static_cast<int>(mode);
	data.cmd = static_cast<const char *>(cmd);
	data.dev = handler->dev;
	return handler->sys_off_cb(&data);
}

struct sys_off_record *alloc_sys_off_handler(int priority, void *cb_data)
{
	if (priority == SYS_OFF_PRIO_PLATFORM) {
		void *unclaimed = nullptr;
		// The slot is busy while its data is set. Claimed atomically:
		// of two registrations racing for it, exactly one wins.
		if (!__atomic_compare_exchange_n(&platform_sys_off_handler.cb_data, &unclaimed,
						 cb_data ? cb_data : PLATFORM_SLOT_BUSY, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_ACQUIRE))
			return ERR_PTR<struct sys_off_record>(-EBUSY);
		return &platform_sys_off_handler;
	}
	const gfp_t flags = system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;
	auto *handler = static_cast<struct sys_off_record *>(kzalloc(sizeof(struct sys_off_record), flags));
	if (!handler)
		return ERR_PTR<struct sys_off_record>(-ENOMEM);
	handler->cb_data = cb_data;
	return handler;
}

void free_sys_off_handler(struct sys_off_record *handler)
{
	if (handler == &platform_sys_off_handler) {
		memset(&handler->nb, 0, sizeof(handler->nb));
		handler->sys_off_cb = nullptr;
		handler->list = nullptr;
		handler->dev = nullptr;
		__atomic_store_n(&handler->cb_data, nullptr, __ATOMIC_RELEASE);
	} else {
		kfree(handler);
	}
}

void devm_unregister_sys_off_handler(void *data)
{
	unregister_sys_off_handler(static_cast<struct sys_off_record *>(data));
}

void devm_unregister_reboot_notifier(void *data)
{
	WARN_ON(unregister_reboot_notifier(static_cast<struct notifier_entry *>(data)));
}

int platform_power_off_notify(struct sys_off_data *data)
{
	reinterpret_cast<void (*)(void)>(data->cb_data)();
	return NOTIFY_DONE;
}

int legacy_pm_power_off(struct sys_off_data *)
{
	if (pm_power_off)
		pm_power_off();
	return NOTIFY_DONE;
}

void do_kernel_restart_prepare() { blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr); }

void do_kernel_power_off_prepare() { blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr); }

void kernel_shutdown_prepare(enum system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list, state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF, nullptr);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

// Orderly power-off and reboot: start the user-space command.
int run_cmd(const char *cmd)
{
	static char buf[256];
	char *argv[16];
	int argc = 0;
	static char *envp[] = {const_cast<char *>("HOME=/"),
				     const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr};

	strscpy(buf, cmd, sizeof(buf));
	for (char *s = buf, *word; (word = strsep(&s, " ")) && argc < 15;)
		if (*word)
			argv[argc++] = word;
	if (!argc)
		return -ENOMEM;
	argv[argc] = nullptr;
	return call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
}

void poweroff_work_func(struct work_item *)
{
	const int ret = run_cmd(poweroff_cmd);
	if (ret && poweroff_force) {
		pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
}

void reboot_work_func(struct work_item *)
{
	const int ret = run_cmd(reboot_cmd);
	if (ret) {
		pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
}

void deferred_cad(struct work_item *) { kernel_restart(nullptr); }

struct work_item poweroff_work = {WORK_DATA_INIT, LIST_HEAD_INIT(poweroff_work.entry), poweroff_work_func};
struct work_item reboot_work = {WORK_DATA_INIT, LIST_HEAD_INIT(reboot_work.entry), reboot_work_func};
struct work_item cad_work = {WORK_DATA_INIT, LIST_HEAD_INIT(cad_work.entry), deferred_cad};

// Hardware protection: only the first request acts.
int hw_protection_permit = 1;

void hw_failure_emergency_poweroff_func(struct work_item *)
{
	pr_emerg("reboot: Hardware protection timed-out. Trying forced poweroff\n");
	kernel_power_off();
	pr_emerg("reboot: Hardware protection shutdown failed. Trying emergency restart\n");
	emergency_restart();
}

} // namespace

struct delayed_work_item hw_failure_emergency_poweroff_work;
bool poweroff_fallback_to_halt;

void hw_failure_emergency_poweroff(int poweroff_delay_ms)
{
	if (poweroff_delay_ms <= 0)
		return;
	INIT_DELAYED_WORK(&hw_failure_emergency_poweroff_work, hw_failure_emergency_poweroff_func);
	schedule_delayed_work(&hw_failure_emergency_poweroff_work,
			      msecs_to_jiffies(static_cast<unsigned int>(poweroff_delay_ms)));
}


// Registration of the reboot notifiers and the sys-off handlers.

int register_reboot_notifier(struct notifier_entry *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int devm_register_reboot_notifier(struct device *dev, struct notifier_entry *nb)
{
	int ret = register_reboot_notifier(nb);
	if (ret)
		return ret;
	ret = __devm_add_action(dev, devm_unregister_reboot_notifier, nb, "reboot_notifier");
	if (ret)
		unregister_reboot_notifier(nb);
	return ret;
}

int register_restart_handler(struct notifier_entry *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_entry *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

struct sys_off_record *register_sys_off_handler(enum sys_off_mode mode, int priority,
						int (*callback)(struct sys_off_data *data), void *cb_data)
{
	struct sys_off_record *handler = alloc_sys_off_handler(priority, cb_data);
	if (IS_ERR(handler))
		return handler;

	switch (mode) {
	case SYS_OFF_MODE_POWER_OFF_PREPARE:
		handler->list = &power_off_prep_handler_list;
		handler->blocking = true;
		break;
	case SYS_OFF_MODE_POWER_OFF:
		handler->list = &power_off_handler_list;
		break;
	case SYS_OFF_MODE_RESTART_PREPARE:
		handler->list = &restart_prep_handler_list;
		handler->blocking = true;
		break;
	case SYS_OFF_MODE_RESTART:
		handler->list = &restart_handler_list;
		break;
	default:
		free_sys_off_handler(handler);
		return ERR_PTR<struct sys_off_record>(-EINVAL);
	}
	handler->mode = mode;
	handler->nb.notifier_call = sys_off_notify;
	handler->nb.priority = priority;
	handler->sys_off_cb = callback;

	int err;
	if (handler->blocking) {
		auto *list = static_cast<struct blocking_notifier_head *>(handler->list);
		err = priority == SYS_OFF_PRIO_DEFAULT ? blocking_notifier_chain_register(list, &handler->nb)
						       : blocking_notifier_chain_register_unique_prio(list, &handler->nb);
	} else {
		auto *list = static_cast<struct atomic_notifier_head *>(handler->list);
		err = priority == SYS_OFF_PRIO_DEFAULT ? atomic_notifier_chain_register(list, &handler->nb)
						       : atomic_notifier_chain_register_unique_prio(list, &handler->nb);
	}
	if (err) {
		free_sys_off_handler(handler);
		return ERR_PTR<struct sys_off_record>(err);
	}
	return handler;
}

void unregister_sys_off_handler(struct sys_off_record *handler)
{
	int err;

	if (IS_ERR_OR_NULL(handler))
		return;
	if (handler->blocking)
		err = blocking_notifier_chain_unregister(static_cast<struct blocking_notifier_head *>(handler->list),
							 &handler->nb);
	else
		err = atomic_notifier_chain_unregister(static_cast<struct atomic_notifier_head *>(handler->list),
						       &handler->nb);
	WARN_ON(err);
	free_sys_off_handler(handler);
}

int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data)
{
	struct sys_off_record *handler = register_sys_off_handler(mode, priority, callback, cb_data);
	if (IS_ERR(handler))
		return static_cast<int>(PTR_ERR(handler));
	handler->dev = dev;
	const int ret = __devm_add_action(dev, devm_unregister_sys_off_handler, handler, "sys_off_handler");
	if (ret)
		unregister_sys_off_handler(handler);
	return ret;
}

int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

int register_platform_power_off(void (*power_off)(void))
{
	struct sys_off_record *handler = register_sys_off_handler(
		SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM, platform_power_off_notify, reinterpret_cast<void *>(power_off));
	return IS_ERR(handler) ? static_cast<int>(PTR_ERR(handler)) : 0;
}

void unregister_platform_power_off(void (*power_off)(void))
{
	if (power_off && __atomic_load_n(&platform_sys_off_handler.cb_data, __ATOMIC_ACQUIRE) ==
				 reinterpret_cast<void *>(power_off))
		unregister_sys_off_handler(&platform_sys_off_handler);
}

bool kernel_can_power_off()
{
	return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off;
}

void do_kernel_power_off()
{
	struct sys_off_record *legacy = nullptr;

	if (pm_power_off)
		legacy = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, legacy_pm_power_off,
						  nullptr);
	atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
	unregister_sys_off_handler(legacy);
}

// The shutdown paths.

void migrate_to_reboot_cpu()
{
	int cpu = reboot_cpu;

	cpu_hotplug_disable();
	if (!cpu_online(static_cast<unsigned int>(cpu)))
		cpu = static_cast<int>(cpumask_first(cpu_online_mask));
	// An idle task (process 0 on every processor) never moves.
	if ((current->flags & PF_IDLE) || current->pid == 0)
		return;
	struct cpumask mask = {};
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &mask);
	current->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, &mask);
}

void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	do_kernel_restart_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("reboot: Restarting system\n");
	else
		pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
	kmsg_dump_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_restart(cmd);
}

void kernel_halt()
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (poweroff_fallback_to_halt)
		pr_emerg("reboot: Power off not available: System halted instead\n");
	else
		pr_emerg("reboot: System halted\n");
	kmsg_dump_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_halt();
}

void kernel_power_off()
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	do_kernel_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: Power down\n");
	pr_flush(1000, true);
	kmsg_dump_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_power_off();
}

void emergency_restart()
{
	kmsg_dump_desc(KMSG_DUMP_EMERG, nullptr);
	system_state = SYSTEM_RESTART;
	machine_emergency_restart();
}

bool reboot_magic_ok(unsigned int magic1, unsigned int magic2)
{
	return magic1 == LINUX_REBOOT_MAGIC1 &&
	       (magic2 == LINUX_REBOOT_MAGIC2 || magic2 == LINUX_REBOOT_MAGIC2A || magic2 == LINUX_REBOOT_MAGIC2B ||
		magic2 == LINUX_REBOOT_MAGIC2C);
}

long __do_sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg)
{
	char buffer[256];
	long ret = 0;

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (!reboot_magic_ok(static_cast<unsigned int>(magic1), static_cast<unsigned int>(magic2)))
		return -EINVAL;

	// In a child process-id name space the command ends that name space,
	// not the machine.
	ret = reboot_pid_ns(task_active_pid_ns(current), static_cast<int>(cmd));
	if (ret)
		return ret;

	if (cmd == LINUX_REBOOT_CMD_POWER_OFF && !kernel_can_power_off()) {
		poweroff_fallback_to_halt = true;
		cmd = LINUX_REBOOT_CMD_HALT;
	}

	mutex_lock(&system_transition_mutex);
	switch (cmd) {
	case LINUX_REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case LINUX_REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case LINUX_REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case LINUX_REBOOT_CMD_HALT:
		kernel_halt();
		do_exit(0);
	case LINUX_REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		do_exit(0);
	case LINUX_REBOOT_CMD_RESTART2: {
		const long n = strncpy_from_user(buffer, static_cast<const char __user *>(arg), sizeof(buffer) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	}
	case LINUX_REBOOT_CMD_KEXEC:
		ret = kernel_kexec();
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&system_transition_mutex);
	return ret;
}

void ctrl_alt_del()
{
	if (C_A_D)
		schedule_work(&cad_work);
	else
		kill_cad_pid(SIGINT, 1);
}

int orderly_poweroff(bool force)
{
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
	return 0;
}

int orderly_reboot()
{
	schedule_work(&reboot_work);
	return 0;
}

void __hw_protection_shutdown(const char *reason, int ms_until_forced, bool shutdown)
{
	pr_emerg("reboot: HARDWARE PROTECTION shutdown (%s)\n", reason);
	if (__atomic_sub_fetch(&hw_protection_permit, 1, __ATOMIC_SEQ_CST) != 0)
		return;
	hw_failure_emergency_poweroff(ms_until_forced);
	if (shutdown)
		orderly_poweroff(true);
	else
		orderly_reboot();
}

// "reboot=": a comma-separated list of mode, method, processor and force words.
int reboot_setup(char *str)
{
	for (;;) {
		enum reboot_mode *mode = &reboot_mode;
		int panic_mode = REBOOT_UNDEFINED;
		bool panic_prefix = false;

		reboot_default = 0;
		if (!strncmp(str, "panic_", 6)) {
			panic_prefix = true;
			str += 6;
		}
		enum reboot_mode chosen = REBOOT_UNDEFINED;
		switch (*str) {
		case 'w':
			chosen = REBOOT_WARM;
			break;
		case 'c':
			chosen = REBOOT_COLD;
			break;
		case 'h':
			chosen = REBOOT_HARD;
			break;
		case 's': {
			// "s" or "smp" followed by a number names the processor.
			const char *num = nullptr;
			if (str[1] >= '0' && str[1] <= '9')
				num = str + 1;
			else if (!strncmp(str, "smp", 3) && str[3] >= '0' && str[3] <= '9')
				num = str + 3;
			if (num) {
				unsigned int cpu;
				char digits[16];
				strscpy(digits, num, sizeof(digits));
				char *end = strchrnul(digits, ',');
				*end = '\0';
				if (!kstrtouint(digits, 0, &cpu)) {
					if (cpu >= nr_cpu_ids)
						pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
						       cpu, nr_cpu_ids);
					else
						reboot_cpu = static_cast<int>(cpu);
				}
			} else {
				chosen = REBOOT_SOFT;
			}
			break;
		}
		case 'g':
			chosen = REBOOT_GPIO;
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = static_cast<enum reboot_type>(*str);
			break;
		case 'f':
			reboot_force = 1;
			break;
		default:
			break;
		}
		if (chosen != REBOOT_UNDEFINED) {
			if (panic_prefix)
				panic_mode = chosen;
			else
				*mode = chosen;
		}
		if (panic_mode != REBOOT_UNDEFINED)
			panic_reboot_mode = panic_mode;

		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
__setup("reboot=", reboot_setup);

// The system-call wrapper: magic words in ebx and ecx, command in edx,
// argument pointer in esi.
long __ia32_sys_reboot(const struct pt_regs *regs)
{
	return __do_sys_reboot(static_cast<int>(regs->bx), static_cast<int>(regs->cx),
			       static_cast<unsigned int>(regs->dx), reinterpret_cast<void *>(regs->si));
}

namespace {
const struct ctl_table kern_reboot_table[] = {
	{"poweroff_cmd", poweroff_cmd, sizeof(poweroff_cmd), 0644, proc_dostring, nullptr, nullptr, nullptr},
	{"ctrl-alt-del", &C_A_D, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

int __init kernel_reboot_sysctls_init()
{
	__register_sysctl_init("kernel", kern_reboot_table, "kern_reboot_table", ARRAY_SIZE(kern_reboot_table));
	return 0;
}
} // namespace
late_initcall(kernel_reboot_sysctls_init);
