// Initcalls: the nine level arrays, the checks around every call, the
// blacklist from "initcall_blacklist=", timing with "initcall_debug", and
// the parameter pass that precedes each numbered level.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/moduleparam.h>
#include <kavro/panic.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>

#include "init_steps.h"
#include "start_kernel.h"

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

namespace {

struct blacklist_entry {
	struct list_head next;
	char *buf;
};
LIST_HEAD(blacklisted_initcalls);

void *boot_alloc_or_panic(size_t size, const char *what)
{
	void *p = memblock_alloc(size, 64);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", what, size);
	return p;
}

int initcall_blacklist(char *str)
{
	char *str_entry;

	// Every piece between commas is a name, an empty one too.
	do {
		str_entry = strsep(&str, ",");
		if (!str_entry)
			break;
		pr_debug("blacklisting initcall %s\n", str_entry);
		auto *entry = static_cast<struct blacklist_entry *>(
			boot_alloc_or_panic(sizeof(struct blacklist_entry), "initcall_blacklist"));
		const size_t len = strlen(str_entry) + 1;
		entry->buf = static_cast<char *>(boot_alloc_or_panic(len, "initcall_blacklist"));
		memcpy(entry->buf, str_entry, len);
		list_add(&entry->next, &blacklisted_initcalls);
	} while (str);
	return 1;
}

// The level arrays in order; entry n ends where n + 1 starts.
const initcall_entry_t *const initcall_levels[] = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
	__initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

// The names the parameter pass of each level is made under.
const char *const initcall_level_names[] = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};
static_assert(sizeof(initcall_levels) / sizeof(initcall_levels[0]) ==
	      sizeof(initcall_level_names) / sizeof(initcall_level_names[0]) + 1);

int ignore_unknown_bootoption(char *param, char *val, const char *unused, void *arg) { return 0; }

void do_initcall_level(int level, char *command_line)
{
	strcpy(command_line, get_saved_command_line());
	parse_args(initcall_level_names[level], command_line, __start___param,
		   static_cast<unsigned>(__stop___param - __start___param), static_cast<s16>(level),
		   static_cast<s16>(level), nullptr, ignore_unknown_bootoption);
	for (const initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

} // namespace

__setup("initcall_blacklist=", initcall_blacklist);

bool initcall_blacklisted(initcall_t fn)
{
	char fn_name[128];

	if (list_empty(&blacklisted_initcalls))
		return false;
	snprintf(fn_name, sizeof(fn_name), "%ps", reinterpret_cast<void *>(fn));
	// A module's name may follow the function's.
	if (char *blank = strchr(fn_name, ' '))
		*blank = '\0';
	struct blacklist_entry *entry;
	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

int do_one_initcall(initcall_t fn)
{
	char msgbuf[64];
	ktime_t calltime = 0;

	if (initcall_blacklisted(fn))
		return -EPERM;

	const unsigned int count = preempt_count();
	if (initcall_debug) {
		pr_debug("calling  %pS @ %i\n", reinterpret_cast<void *>(fn), current->pid);
		calltime = ktime_get();
	}
	const int ret = fn();
	if (initcall_debug) {
		const long long duration = (ktime_get() - calltime) / 1000;
		pr_debug("initcall %pS returned %d after %lld usecs\n", reinterpret_cast<void *>(fn), ret, duration);
	}

	msgbuf[0] = 0;
	if (preempt_count() != count) {
		strscpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_set_word(count | (preempt_count_word() & PREEMPT_NEED_RESCHED));
	}
	if (arch_irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		arch_local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", reinterpret_cast<void *>(fn), msgbuf);

	add_latent_entropy();
	return ret;
}

void do_pre_smp_initcalls(void)
{
	for (const initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

void do_initcalls(void)
{
	const size_t len = strlen(get_saved_command_line()) + 1;
	char *command_line = static_cast<char *>(kzalloc(len, GFP_KERNEL));
	if (!command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);

	for (int level = 0; level < static_cast<int>(sizeof(initcall_level_names) / sizeof(initcall_level_names[0]));
	     level++)
		do_initcall_level(level, command_line);
	kfree(command_line);
}
