// Consoles: the list of registered consoles, which of them to enable (from
// console= options and defaults), the console lock that orders legacy
// output and reconfiguration, and printing pending records on them.
#define pr_fmt(fmt) "printk: " fmt

#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kstrtox.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include "internal.h"

struct console *console_list;
bool console_suspend_enabled = true;
int console_msg_format = MSG_FORMAT_DEFAULT;

namespace {
constexpr int MAX_CMDLINECONSOLES = 8;

struct console_cmdline {
	char name[16];
	int index;
	char devname[32]; // "device:address" consoles whose tty is found later
	bool user_specified;
	char *options;
};
static_assert(sizeof(console_cmdline{}.name) == sizeof(console{}.name));

console_cmdline console_cmdline_table[MAX_CMDLINECONSOLES];
int preferred_console = -1;
bool console_set_on_cmdline;

bool have_boot_console, have_legacy_console;
bool keep_bootcon;
bool legacy_panic_sync_allowed;

printk_mutex console_mutex;
// Readers of the list; unregistration waits until none is left.
int console_readers;

// The console lock: a semaphore of one, whether it is held, and whether
// its holder may reschedule between records.
int console_sem = 1;
int console_locked;
bool console_may_schedule;

// Lock hand-over between a printing owner and one spinning waiter.
int console_owner_lock;
void *console_owner;
bool console_waiter;

struct printk_buffers printk_shared_pbufs;

void owner_lock()
{
	int old = 0;
	while (!__atomic_compare_exchange_n(&console_owner_lock, &old, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
		old = 0;
		__builtin_ia32_pause();
	}
}
void owner_unlock() { __atomic_store_n(&console_owner_lock, 0, __ATOMIC_RELEASE); }

short read_flags(const struct console *con) { return __atomic_load_n(&con->flags, __ATOMIC_RELAXED); }
void write_flags(struct console *con, short flags) { __atomic_store_n(&con->flags, flags, __ATOMIC_RELAXED); }

void console_srcu_synchronize()
{
	while (__atomic_load_n(&console_readers, __ATOMIC_ACQUIRE))
		__builtin_ia32_pause();
}

bool down_trylock_console_sem()
{
	unsigned long flags;
	int old = 1;

	local_irq_save(flags);
	__printk_safe_enter();
	const bool taken =
		__atomic_compare_exchange_n(&console_sem, &old, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
	__printk_safe_exit();
	local_irq_restore(flags);
	return taken;
}
void up_console_sem() { __atomic_store_n(&console_sem, 1, __ATOMIC_RELEASE); }

void __console_unlock()
{
	console_locked = 0;
	up_console_sem();
}

bool console_is_usable(struct console *con, short flags)
{
	if (!(flags & CON_ENABLED) || (flags & CON_SUSPENDED) || (flags & CON_BRL))
		return false;
	if (!con->write)
		return false;
	// Drivers may need this processor's per-CPU set-up.
	if (!printk_cpu_online() && !(flags & CON_ANYTIME))
		return false;
	return true;
}

void console_lock_spinning_enable()
{
	if (panic_in_progress())
		return;
	owner_lock();
	console_owner = printk_current_task();
	owner_unlock();
}

// True when a spinning waiter now owns the console lock.
bool console_lock_spinning_disable_and_check(int cookie)
{
	if (panic_in_progress())
		return false;
	owner_lock();
	const bool waiter = __atomic_load_n(&console_waiter, __ATOMIC_RELAXED);
	console_owner = nullptr;
	owner_unlock();
	if (!waiter)
		return false;
	__atomic_store_n(&console_waiter, false, __ATOMIC_RELEASE);
	console_srcu_read_unlock(cookie);
	return true;
}

// Prints one record on a legacy console; false when there is none.
bool console_emit_next_record(struct console *con, bool *handover, int cookie)
{
	const bool is_extended = read_flags(con) & CON_EXTENDED;
	struct printk_message pmsg = {&printk_shared_pbufs, 0, 0, 0};
	unsigned long flags;

	*handover = false;
	if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
		return false;
	con->dropped += pmsg.dropped;
	if (pmsg.outbuf_len == 0) {
		con->seq = pmsg.seq + 1;
		return true;
	}
	if (con->dropped && !is_extended) {
		console_prepend_dropped(&pmsg, con->dropped);
		con->dropped = 0;
	}
	local_irq_save(flags);
	__printk_safe_enter();
	console_lock_spinning_enable();
	con->write(con, printk_shared_pbufs.outbuf, pmsg.outbuf_len);
	con->seq = pmsg.seq + 1;
	*handover = console_lock_spinning_disable_and_check(cookie);
	__printk_safe_exit();
	local_irq_restore(flags);
	return true;
}

// Prints pending records on every usable console until none progresses.
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
	bool any_usable = false;
	bool any_progress;

	*next_seq = 0;
	*handover = false;
	do {
		any_progress = false;
		const int cookie = console_srcu_read_lock();
		for (struct console *con = __atomic_load_n(&console_list, __ATOMIC_ACQUIRE); con;
		     con = __atomic_load_n(&con->next, __ATOMIC_ACQUIRE)) {
			const short flags = read_flags(con);
			if (flags & CON_NBCON)
				continue;
			if (!console_is_usable(con, flags))
				continue;
			any_usable = true;
			const bool progress = console_emit_next_record(con, handover, cookie);
			if (*handover)
				return false;
			if (con->seq > *next_seq)
				*next_seq = con->seq;
			if (!progress)
				continue;
			any_progress = true;
			if (panic_on_other_cpu()) {
				console_srcu_read_unlock(cookie);
				return false;
			}
		}
		console_srcu_read_unlock(cookie);
	} while (any_progress);
	return any_usable;
}

int console_call_setup(struct console *con, char *options)
{
	if (!con->setup)
		return 0;
	console_lock();
	const int err = con->setup(con, options);
	console_unlock();
	return err;
}

void try_enable_default_console(struct console *con)
{
	if (con->index < 0)
		con->index = 0;
	if (console_call_setup(con, nullptr) != 0)
		return;
	con->flags |= CON_ENABLED;
	if (con->device)
		con->flags |= CON_CONSDEV;
}

int try_enable_preferred_console(struct console *con, bool user_specified)
{
	for (int i = 0; i < MAX_CMDLINECONSOLES; i++) {
		console_cmdline *c = &console_cmdline_table[i];
		if (!c->name[0] && !c->devname[0])
			break;
		if (!c->name[0]) // tty not known yet
			continue;
		if (c->user_specified != user_specified)
			continue;
		if (!con->match || con->match(con, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, con->name) != 0)
				continue;
			if (con->index >= 0 && con->index != c->index)
				continue;
			if (con->index < 0)
				con->index = static_cast<short>(c->index);
			const int err = console_call_setup(con, c->options);
			if (err)
				return err;
		}
		con->flags |= CON_ENABLED;
		if (i == preferred_console)
			con->flags |= CON_CONSDEV;
		return 0;
	}
	// Enabled by its driver beforehand: accepted once both passes had
	// their chance to match it.
	if ((con->flags & CON_ENABLED) && !user_specified)
		return 0;
	return -ENOENT;
}

void set_user_specified(console_cmdline *c, bool user_specified)
{
	if (!user_specified)
		return;
	c->user_specified = true;
	console_set_on_cmdline = true;
}

int __add_preferred_console(const char *name, int idx, const char *devname, char *options, bool user_specified)
{
	if (!name && !devname)
		return -EINVAL;
	if (name && idx < 0)
		return -EINVAL;

	int i = 0;
	for (; i < MAX_CMDLINECONSOLES; i++) {
		console_cmdline *c = &console_cmdline_table[i];
		if (!c->name[0] && !c->devname[0])
			break;
		if ((name && strcmp(c->name, name) == 0 && c->index == idx) ||
		    (devname && c->devname[0] && strcmp(c->devname, devname) == 0)) {
			preferred_console = i;
			set_user_specified(c, user_specified);
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	console_cmdline *c = &console_cmdline_table[i];
	preferred_console = i;
	if (name)
		strscpy(c->name, name, sizeof(c->name));
	if (devname)
		strscpy(c->devname, devname, sizeof(c->devname));
	c->options = options;
	set_user_specified(c, user_specified);
	c->index = idx;
	return 0;
}

u64 get_init_console_seq(struct console *con, bool bootcon_registered)
{
	u64 init_seq;
	bool handover;

	if (con->flags & (CON_PRINTBUFFER | CON_BOOT))
		return syslog_seq_read();

	init_seq = prb_next_seq(prb);
	// A boot console about to go may not have printed everything yet
	// and may be this very device: print what is pending first, or start
	// where the slowest enabled boot console is.
	if (bootcon_registered && !keep_bootcon) {
		console_lock();
		if (!console_flush_all(true, &init_seq, &handover)) {
			if (handover)
				console_lock();
			init_seq = prb_next_seq(prb);
			for (struct console *c = console_list; c; c = c->next) {
				if (!(c->flags & CON_BOOT) || !(c->flags & CON_ENABLED))
					continue;
				if (c->seq < init_seq)
					init_seq = c->seq;
			}
		}
		console_unlock();
	}
	return init_seq;
}

bool console_is_registered_locked(const struct console *con)
{
	for (struct console *c = console_list; c; c = c->next)
		if (c == con)
			return true;
	return false;
}

void con_printk_state(const struct console *con, const char *what)
{
	printk(KERN_INFO pr_fmt("%s%sconsole [%s%d] %s\n"), (con->flags & CON_NBCON) ? "" : "legacy ",
	       (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index, what);
}

bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress)
{
	unsigned long remaining = timeout_ms;
	u64 last_diff = 0;

	if (!printk_scheduler_running())
		return false;
	const u64 seq = prb_next_reserve_seq(prb);
	if (!is_printk_legacy_deferred()) {
		console_lock();
		console_unlock();
	}
	for (;;) {
		u64 diff = 0;
		console_lock();
		const int cookie = console_srcu_read_lock();
		for (struct console *c = console_list; c; c = c->next) {
			if (con && con != c)
				continue;
			if (!console_is_usable(c, read_flags(c)))
				continue;
			if (c->seq < seq)
				diff += seq - c->seq;
		}
		console_srcu_read_unlock(cookie);
		if (diff != last_diff && reset_on_progress)
			remaining = timeout_ms;
		console_unlock();
		if (diff == 0 || remaining == 0)
			return diff == 0;
		printk_sleep_ms(1);
		remaining--;
		last_diff = diff;
	}
}

void recompute_console_kinds()
{
	have_boot_console = have_legacy_console = false;
	for (struct console *c = console_list; c; c = c->next) {
		if (c->flags & CON_BOOT)
			have_boot_console = true;
		if (!(c->flags & CON_NBCON))
			have_legacy_console = true;
	}
}

int keep_bootcon_setup(char *)
{
	keep_bootcon = true;
	pr_info("debug: skip boot console de-registration.\n");
	return 1;
}
int console_msg_format_setup(char *str)
{
	if (str && !strcmp(str, "syslog"))
		console_msg_format = MSG_FORMAT_SYSLOG;
	if (str && !strcmp(str, "default"))
		console_msg_format = MSG_FORMAT_DEFAULT;
	return 1;
}
int console_suspend_disable(char *)
{
	console_suspend_enabled = false;
	return 1;
}
} // namespace

void console_list_lock() { printk_mutex_lock(&console_mutex); }
void console_list_unlock() { printk_mutex_unlock(&console_mutex); }
int console_srcu_read_lock()
{
	__atomic_fetch_add(&console_readers, 1, __ATOMIC_ACQUIRE);
	return 0;
}
void console_srcu_read_unlock(int) { __atomic_fetch_sub(&console_readers, 1, __ATOMIC_RELEASE); }

void console_flush_type_legacy(bool *direct, bool *offload)
{
	*direct = *offload = false;
	if (!have_legacy_console && !have_boot_console)
		return;
	if (!is_printk_legacy_deferred())
		*direct = true;
	else if (!panic_on_this_cpu())
		*offload = true;
}

void console_lock()
{
	while (panic_on_other_cpu())
		printk_sleep_ms(1000);
	// Until tasks switch nobody else can release it meanwhile: spin.
	while (!down_trylock_console_sem())
		__builtin_ia32_pause();
	console_locked = 1;
	console_may_schedule = true;
}

int console_trylock()
{
	if (panic_on_other_cpu())
		return 0;
	if (!down_trylock_console_sem())
		return 0;
	console_locked = 1;
	console_may_schedule = false;
	return 1;
}

int is_console_locked() { return console_locked; }
void console_conditional_schedule() {}

bool console_trylock_spinning()
{
	unsigned long flags;
	bool spin = false;

	if (console_trylock())
		return true;
	if (panic_in_progress())
		return false;
	local_irq_save(flags);
	__printk_safe_enter();
	owner_lock();
	void *owner = console_owner;
	if (!console_waiter && owner && owner != printk_current_task()) {
		__atomic_store_n(&console_waiter, true, __ATOMIC_RELAXED);
		spin = true;
	}
	owner_unlock();
	if (spin) {
		while (__atomic_load_n(&console_waiter, __ATOMIC_ACQUIRE))
			__builtin_ia32_pause();
	}
	__printk_safe_exit();
	local_irq_restore(flags);
	if (!spin)
		return false;
	// The owner handed the lock over.
	console_may_schedule = false;
	return true;
}

void console_unlock()
{
	bool direct, offload, handover, flushed;
	u64 next_seq;

	console_flush_type_legacy(&direct, &offload);
	if (!direct) {
		__console_unlock();
		return;
	}
	const bool do_cond_resched = console_may_schedule;
	do {
		console_may_schedule = false;
		flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
		if (!handover)
			__console_unlock();
		if (!flushed)
			break;
		// Records stored after the flush and before the unlock.
	} while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

int add_preferred_console(const char *name, short idx, char *options)
{
	return __add_preferred_console(name, idx, nullptr, options, false);
}

int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx)
{
	if (!devname || !*devname || !name || !*name || idx < 0)
		return -EINVAL;
	console_list_lock();
	for (int i = 0; i < MAX_CMDLINECONSOLES; i++) {
		console_cmdline *c = &console_cmdline_table[i];
		if (!c->name[0] && !c->devname[0])
			break;
		if (!c->devname[0] || strcmp(c->devname, devname) != 0)
			continue;
		strscpy(c->name, name, sizeof(c->name));
		c->index = idx;
		console_list_unlock();
		pr_info("associate the preferred console \"%s\" with \"%s%d\"\n", devname, name, idx);
		return 0;
	}
	console_list_unlock();
	return -ENOENT;
}

// console=ttyS0,115200 | console=3 | console=null | console=dev:addr,opts
int console_setup(char *str)
{
	char buf[sizeof(console_cmdline{}.devname)];
	char *ttyname = nullptr, *devname = nullptr;
	int idx;

	if (!str || str[0] == 0 || strcmp(str, "null") == 0) {
		__add_preferred_console("ttynull", 0, nullptr, nullptr, true);
		return 1;
	}
	char *options = strchr(str, ',');
	if (options)
		*(options++) = 0;
	// The name is copied with its bound: a longer one is cut short.
	if (isdigit(str[0]))
		scnprintf(buf, sizeof(buf), "ttyS%s", str);
	else
		strscpy(buf, str, sizeof(buf));
	if (strchr(buf, ':')) {
		devname = buf;
		idx = -1; // known once a driver claims the device
	} else {
		ttyname = buf;
		char *s = buf;
		for (; *s; s++)
			if (isdigit(*s) || *s == ',')
				break;
		idx = static_cast<int>(simple_strtoul(s, nullptr, 10));
		*s = 0;
	}
	__add_preferred_console(ttyname, idx, devname, options, true);
	return 1;
}
__setup("console=", console_setup);
__setup("keep_bootcon", keep_bootcon_setup);
__setup("console_msg_format=", console_msg_format_setup);
__setup("no_console_suspend", console_suspend_disable);

void register_console(struct console *newcon)
{
	bool bootcon_registered = false, realcon_registered = false, handover;
	int err;

	console_list_lock();
	for (struct console *con = console_list; con; con = con->next) {
		if (WARN(con == newcon, "console '%s%d' already registered\n", con->name, con->index))
			goto unlock;
		if (con->flags & CON_BOOT)
			bootcon_registered = true;
		else
			realcon_registered = true;
	}
	if ((newcon->flags & CON_BOOT) && realcon_registered) {
		pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		goto unlock;
	}
	if (preferred_console < 0 &&
	    (!console_list || !console_list->device || (console_list->flags & CON_BOOT)))
		try_enable_default_console(newcon);

	err = try_enable_preferred_console(newcon, true);
	if (err == -ENOENT)
		err = try_enable_preferred_console(newcon, false);
	if (err || (newcon->flags & CON_BRL))
		goto unlock;

	// The boot console showed the early records on what is likely the
	// same device: do not print them twice.
	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
		newcon->flags &= ~CON_PRINTBUFFER;

	newcon->dropped = 0;
	newcon->seq = get_init_console_seq(newcon, bootcon_registered);
	have_legacy_console = true;
	if (newcon->flags & CON_BOOT)
		have_boot_console = true;

	if (!console_list) {
		newcon->flags |= CON_CONSDEV;
		newcon->next = nullptr;
		__atomic_store_n(&console_list, newcon, __ATOMIC_RELEASE);
	} else if (newcon->flags & CON_CONSDEV) {
		write_flags(console_list, console_list->flags & ~CON_CONSDEV);
		newcon->next = console_list;
		__atomic_store_n(&console_list, newcon, __ATOMIC_RELEASE);
	} else {
		newcon->next = console_list->next;
		__atomic_store_n(&console_list->next, newcon, __ATOMIC_RELEASE);
	}

	// The boot consoles printed everything up to where the new console
	// starts and are likely the same device: from here on only the new
	// console prints, so the hand-over neither repeats nor loses a line.
	handover = bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon;
	if (handover)
		for (struct console *con = console_list; con; con = con->next)
			if (con->flags & CON_BOOT)
				write_flags(con, con->flags & ~CON_ENABLED);
	con_printk_state(newcon, "enabled");
	if (handover) {
		for (struct console *con = console_list, *next; con; con = next) {
			next = con->next;
			if (con->flags & CON_BOOT)
				unregister_console_locked(con);
		}
	}
unlock:
	console_list_unlock();
}

int unregister_console_locked(struct console *con)
{
	int res = 0;

	con_printk_state(con, "disabled");
	if (!console_is_registered_locked(con))
		res = -ENODEV;
	else if (console_is_usable(con, con->flags))
		__pr_flush(con, 1000, true);
	write_flags(con, con->flags & ~CON_ENABLED);
	if (res < 0)
		return res;

	for (struct console **p = &console_list; *p; p = &(*p)->next) {
		if (*p == con) {
			__atomic_store_n(p, con->next, __ATOMIC_RELEASE);
			break;
		}
	}
	if (console_list && (con->flags & CON_CONSDEV))
		write_flags(console_list, console_list->flags | CON_CONSDEV);
	console_srcu_synchronize();
	if (con->exit)
		res = con->exit(con);
	recompute_console_kinds();
	return res;
}

int unregister_console(struct console *con)
{
	console_list_lock();
	const int res = unregister_console_locked(con);
	console_list_unlock();
	return res;
}

void console_force_preferred_locked(struct console *con)
{
	if (!console_is_registered_locked(con) || console_list == con)
		return;
	WARN_ON_ONCE(!con->device);
	for (struct console **p = &console_list; *p; p = &(*p)->next) {
		if (*p == con) {
			__atomic_store_n(p, con->next, __ATOMIC_RELEASE);
			break;
		}
	}
	console_srcu_synchronize();
	con->flags |= CON_CONSDEV;
	write_flags(console_list, console_list->flags & ~CON_CONSDEV);
	con->next = console_list;
	__atomic_store_n(&console_list, con, __ATOMIC_RELEASE);
}

bool pr_flush(int timeout_ms, bool reset_on_progress) { return __pr_flush(nullptr, timeout_ms, reset_on_progress); }

void console_stop(struct console *con)
{
	__pr_flush(con, 1000, true);
	console_list_lock();
	write_flags(con, con->flags & ~CON_ENABLED);
	console_list_unlock();
	console_srcu_synchronize();
}

void console_start(struct console *con)
{
	console_list_lock();
	write_flags(con, con->flags | CON_ENABLED);
	console_list_unlock();
	console_srcu_synchronize();
	bool direct, offload;
	console_flush_type_legacy(&direct, &offload);
	if (offload)
		defer_console_output();
	__pr_flush(con, 1000, true);
}

void suspend_console()
{
	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	pr_flush(1000, true);
	console_list_lock();
	for (struct console *c = console_list; c; c = c->next)
		write_flags(c, c->flags | CON_SUSPENDED);
	console_list_unlock();
	console_srcu_synchronize();
}

void resume_console()
{
	if (!console_suspend_enabled)
		return;
	console_list_lock();
	for (struct console *c = console_list; c; c = c->next)
		write_flags(c, c->flags & ~CON_SUSPENDED);
	console_list_unlock();
	console_srcu_synchronize();
	bool direct, offload;
	console_flush_type_legacy(&direct, &offload);
	if (offload)
		defer_console_output();
	pr_flush(1000, true);
}

void console_unblank_all()
{
	bool found = false;

	int cookie = console_srcu_read_lock();
	for (struct console *c = console_list; c; c = c->next) {
		const short flags = read_flags(c);
		if ((flags & CON_ENABLED) && !(flags & CON_SUSPENDED) && c->unblank) {
			found = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	if (!found)
		return;

	if (oops_in_progress) {
		if (in_nmi() || !down_trylock_console_sem())
			return;
	} else {
		console_lock();
	}
	console_locked = 1;
	console_may_schedule = false;
	cookie = console_srcu_read_lock();
	for (struct console *c = console_list; c; c = c->next) {
		const short flags = read_flags(c);
		if ((flags & CON_ENABLED) && !(flags & CON_SUSPENDED) && c->unblank)
			c->unblank();
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	if (!oops_in_progress)
		pr_flush(1000, true);
}

struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;

	console_lock();
	const int cookie = console_srcu_read_lock();
	for (struct console *c = console_list; c; c = c->next) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	return driver;
}

void console_flush_on_panic(int mode)
{
	bool handover;
	u64 next_seq;

	console_may_schedule = false;
	if (mode == 1) {
		const u64 seq = prb_first_valid_seq(prb);
		for (struct console *c = console_list; c; c = c->next)
			c->seq = seq;
	}
	if (legacy_panic_sync_allowed)
		console_flush_all(false, &next_seq, &handover);
}

void printk_legacy_allow_panic_sync()
{
	legacy_panic_sync_allowed = true;
	bool direct, offload;
	console_flush_type_legacy(&direct, &offload);
	if (direct && console_trylock())
		console_unlock();
}

void console_try_replay_all()
{
	if (!console_trylock())
		return;
	const u64 seq = prb_first_valid_seq(prb);
	for (struct console *c = console_list; c; c = c->next)
		c->seq = seq;
	bool direct, offload;
	console_flush_type_legacy(&direct, &offload);
	if (offload)
		defer_console_output();
	console_unlock();
}

int console_cpu_notify(unsigned int)
{
	bool direct, offload;
	console_flush_type_legacy(&direct, &offload);
	if (direct && console_trylock())
		console_unlock();
	return 0;
}

// The console drivers' set-up functions, in link order; each registers its
// console itself, so what they return is not looked at.
void run_console_initcalls()
{
#ifndef KAVRO_HOST_TEST
	for (const initcall_entry_t *fn = __con_initcall_start; fn < __con_initcall_end; fn++)
		(void)initcall_from_entry(fn)();
#endif
}

void console_init()
{
	n_tty_init();
	run_console_initcalls();
}

#ifdef KAVRO_HOST_TEST
// Host tests start each case with no consoles and no console= options.
void printk_console_reset()
{
	memset(console_cmdline_table, 0, sizeof(console_cmdline_table));
	preferred_console = -1;
	console_set_on_cmdline = false;
	console_list = nullptr;
	keep_bootcon = false;
	have_boot_console = have_legacy_console = false;
	console_sem = 1;
	console_locked = 0;
}
void printk_console_keep_bootcon() { keep_bootcon_setup(nullptr); }
#endif
