// Start-up services in the booted kernel: the "hostname" word, the taint
// and SysRq sysctl handlers without credentials, and work that initcalls
// must have done by the time process 1 runs the tests.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/panic.h>
#include <kavro/scatterlist.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/sysrq.h>
#include <kavro/utsname.h>
#include <x86/processor.h>
#include "unprivileged.h"
#include "registered_sysctl.h"

namespace {
// The value the boot test gives "hostname=": 70 characters.
const char long_hostname[] = "kavro-test-host-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789-ABCDE";
static_assert(sizeof(long_hostname) == 71);

// The machine name: "i386" with the processor family (at most 6) as its
// second character.
bool machine_is_family_name(const char *machine)
{
	const unsigned int family = boot_cpu_data.family > 6 ? 6 : boot_cpu_data.family;
	return machine[0] == 'i' && machine[1] == static_cast<char>('0' + family) && !strcmp(machine + 2, "86");
}
} // namespace

// Booted with "hostname=" and the 70 characters above: the field keeps 64.
KTEST_MANUAL(utsname_boot, long_hostname_is_cut_to_64_characters)
{
	const struct new_utsname *u = init_utsname();
	KEXPECT_EQ(strlen(u->nodename), 64u);
	KEXPECT_EQ(strncmp(u->nodename, long_hostname, 64), 0);
	KEXPECT_STREQ(u->sysname, "Kavro");
	KEXPECT_TRUE(machine_is_family_name(u->machine));
	KEXPECT_STREQ(u->domainname, "(none)");
}

// Without "hostname=" the system's names are the initial ones.
KTEST(startup_handlers, initial_names)
{
	const struct new_utsname *u = init_utsname();
	KEXPECT_STREQ(u->sysname, "Kavro");
	KEXPECT_STREQ(u->nodename, "(none)");
	KEXPECT_TRUE(machine_is_family_name(u->machine));
	KEXPECT_STREQ(u->domainname, "(none)");
}

// Without the administrator capability a taint write is refused and
// changes nothing; reading needs none.
KTEST(startup_handlers, taint_write_without_capability_is_refused)
{
	unprivileged_scope unprivileged;
	KEXPECT_TRUE(unprivileged.ok());
	const struct ctl_table tainted = {"tainted", nullptr, sizeof(long), 0644, proc_taint, nullptr, nullptr,
					  nullptr};
	const unsigned long before = get_taint();
	char buf[32] = "64";
	size_t len = 2;
	loff_t pos = 0;

	KEXPECT_EQ(proc_taint(&tainted, 1, buf, &len, &pos), -EPERM);
	KEXPECT_EQ(get_taint(), before);
	KEXPECT_FALSE(test_taint(TAINT_USER));

	memset(buf, 0, sizeof(buf));
	len = sizeof(buf);
	KEXPECT_EQ(proc_taint(&tainted, 0, buf, &len, &pos), 0);
	char want[32];
	const int n = snprintf(want, sizeof(want), "%lu\n", before);
	KEXPECT_EQ(len, static_cast<size_t>(n));
	KEXPECT_STREQ(buf, want);
}

KTEST(startup_handlers, sysrq_mask_round_trip)
{
	int unused = 0;
	const struct ctl_table sysrq = {"sysrq", &unused, sizeof(int), 0644, sysrq_sysctl_handler, nullptr, nullptr,
					nullptr};
	const int before = sysrq_mask();
	char buf[16] = "176";
	size_t len = 3;
	loff_t pos = 0;

	KEXPECT_EQ(sysrq_sysctl_handler(&sysrq, 1, buf, &len, &pos), 0);
	KEXPECT_EQ(sysrq_mask(), 176);
	memset(buf, 0, sizeof(buf));
	len = sizeof(buf);
	pos = 0;
	KEXPECT_EQ(sysrq_sysctl_handler(&sysrq, 0, buf, &len, &pos), 0);
	KEXPECT_STREQ(buf, "176\n");
	sysrq_toggle_support(before);
}

// The scatter-list pools exist once the initcall levels ran: a table
// larger than any first block comes from them.
KTEST(startup_handlers, scatterlist_pools_are_ready)
{
	struct sg_table table = {};
	KEXPECT_EQ(sg_alloc_table_chained(&table, 300, nullptr, 0), 0);
	KEXPECT_EQ(table.alloc_count, 300u);
	sg_free_table_chained(&table, 0);
}

namespace {
const struct ctl_table *find_entry(const char *procname) { return ktest_registered_sysctl("kernel", procname); }
} // namespace

KTEST(startup_handlers, kernel_sysctl_tables_are_registered_at_start_up)
{
	const struct {
		const char *procname;
		u16 mode;
		proc_handler *handler;
	} expected[] = {
		{"oops_all_cpu_backtrace", 0644, proc_dointvec_minmax},
		{"warn_limit", 0644, proc_douintvec},
		{"poweroff_cmd", 0644, proc_dostring},
		{"ctrl-alt-del", 0644, proc_dointvec},
		{"printk", 0644, proc_dointvec},
	};
	for (const auto &e : expected) {
		const struct ctl_table *t = find_entry(e.procname);
		KEXPECT_TRUE(t != nullptr);
		if (!t)
			continue;
		KEXPECT_EQ(t->mode, e.mode);
		KEXPECT_TRUE(t->proc_handler == e.handler);
	}
	// The power-off command reads back through its handler.
	const struct ctl_table *cmd = find_entry("poweroff_cmd");
	char buf[64] = {};
	size_t len = sizeof(buf);
	loff_t pos = 0;
	KEXPECT_EQ(cmd->proc_handler(cmd, 0, buf, &len, &pos), 0);
	KEXPECT_STREQ(buf, "/sbin/poweroff\n");
}
