// Boot parameters and kernel symbols in the running kernel: parameters
// declared in this file are set by the boot command line of the "params"
// run, and addresses print as the names of the image's own symbol table.
#define MODULE_PARAM_PREFIX "ktestparams."
#include <kavro/kallsyms.h>
#include <kavro/ktest.h>
#include <x86/syscall.h>
#include <kavro/moduleparam.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/init.h>

namespace {
int level = 1;
bool quiet_flag;
int flags[4];
unsigned int nflags;
module_param(level, int, 0644);
module_param_named(quiet, quiet_flag, bool, 0444);
module_param_array(flags, int, &nflags, 0444);
} // namespace

// A function of known name whose size the table must give.
int params_probe_function(int x);
noinline int params_probe_function(int x)
{
	asm volatile("" : "+r"(x));
	return x * 3 + 1;
}

KTEST(params, set_from_the_command_line)
{
	// "ktestparams.level=5 ktestparams.quiet ktestparams.flags=7,-2,0x10"
	KEXPECT_EQ(level, 5);
	KEXPECT_TRUE(quiet_flag);
	KEXPECT_EQ(nflags, 3u);
	KEXPECT_EQ(flags[0], 7);
	KEXPECT_EQ(flags[1], -2);
	KEXPECT_EQ(flags[2], 16);
}

KTEST(params, table_holds_the_declarations)
{
	const struct kernel_param *found = nullptr;
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (strcmp(kp->name, "ktestparams.flags") == 0)
			found = kp;
	KEXPECT_TRUE(found != nullptr);
	if (!found)
		return;
	static char buf[4096];
	KEXPECT_EQ(param_attr_show(found, buf), 8);
	KEXPECT_STREQ(buf, "7,-2,16\n");
}

KTEST(params, symbols_print_with_offset_and_size)
{
	char expect[KSYM_SYMBOL_LEN], buf[KSYM_SYMBOL_LEN];
	const unsigned long fn = reinterpret_cast<unsigned long>(&params_probe_function);
	unsigned long size = 0, offset = 1;

	KEXPECT_TRUE(kallsyms_lookup_size_offset(fn, &size, &offset));
	KEXPECT_EQ(offset, 0ul);
	KEXPECT_GT(size, 0ul);
	KEXPECT_LT(size, 256ul);

	snprintf(expect, sizeof(expect), "params_probe_function+0x0/%#lx", size);
	snprintf(buf, sizeof(buf), "%pS", reinterpret_cast<void *>(fn));
	KEXPECT_STREQ(buf, expect);
	snprintf(buf, sizeof(buf), "%ps", reinterpret_cast<void *>(fn + 2));
	KEXPECT_STREQ(buf, "params_probe_function");
	// A return address just past the function belongs to it as a backtrace
	// entry, and to the next symbol as a plain address.
	sprint_backtrace(buf, fn + size);
	snprintf(expect, sizeof(expect), "params_probe_function+%#lx/%#lx", size, size);
	KEXPECT_STREQ(buf, expect);

	KEXPECT_EQ(kallsyms_lookup_name("start_kernel"), reinterpret_cast<unsigned long>(&start_kernel));
	KEXPECT_EQ(kallsyms_lookup_name("params_probe_function"), fn);
	KEXPECT_EQ(kallsyms_lookup_name("no_such_symbol_here"), 0ul);
	// Data is not covered.
	snprintf(buf, sizeof(buf), "%pS", static_cast<void *>(&level));
	snprintf(expect, sizeof(expect), "0x%lx", reinterpret_cast<unsigned long>(&level));
	KEXPECT_STREQ(buf, expect);
	KEXPECT_TRUE(core_kernel_text(fn));
	KEXPECT_FALSE(core_kernel_text(reinterpret_cast<unsigned long>(&level)));
}

KTEST(params, stack_offset_switch_from_the_command_line)
{
	// Booted with "randomize_kstack_offset=on".
	KEXPECT_TRUE(randomize_kstack_offset_on());
}
