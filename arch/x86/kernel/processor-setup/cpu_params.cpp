// The boot command line's processor-feature switches.
#include <kavro/init.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>

namespace {
// "clearcpuid=": comma-separated feature numbers or names to force off.
void parse_clearcpuid(const char *cmdline)
{
	char arg[128];
	const int ret = cmdline_find_option(cmdline, "clearcpuid", arg, sizeof(arg));
	if (ret <= 0)
		return;

	bool taint = false;
	pr_info("Clearing CPUID bits:");
	char *next = arg;
	while (next) {
		char *opt = next;
		next = strchr(next, ',');
		if (next)
			*next++ = 0;
		if (!*opt)
			continue;

		unsigned int bit;
		if (!kstrtouint(opt, 10, &bit)) {
			if (bit >= X86_NR_FEATURES)
				continue;
			if (x86_cap_flags[bit])
				pr_cont(" %s", x86_cap_flags[bit]);
			else
				pr_cont(" %u:%u", bit / 32, bit % 32);
			setup_clear_cpu_cap(bit);
			taint = true;
			continue;
		}

		bool found = false;
		for (bit = 0; bit < X86_NR_FEATURES; bit++) {
			if (!x86_cap_flags[bit] || strcmp(x86_cap_flags[bit], opt))
				continue;
			pr_cont(" %s", opt);
			setup_clear_cpu_cap(bit);
			taint = true;
			found = true;
			break;
		}
		if (!found)
			pr_cont(" (unknown: %s)", opt);
	}
	pr_cont("\n");
	if (taint)
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
}
} // namespace

void cpu_parse_early_param(const char *cmdline)
{
	char arg[8];
	if (cmdline_find_option_bool(cmdline, "no387") > 0)
		pr_err("Option 'no387' required CONFIG_MATH_EMULATION enabled.\n");
	if (cmdline_find_option_bool(cmdline, "nofxsr") > 0)
		setup_clear_cpu_cap(X86_FEATURE_FXSR);
	if (cmdline_find_option_bool(cmdline, "noxsave") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	if (cmdline_find_option_bool(cmdline, "noxsaveopt") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	if (cmdline_find_option_bool(cmdline, "noxsaves") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	if (cmdline_find_option_bool(cmdline, "nousershstk") > 0)
		setup_clear_cpu_cap(X86_FEATURE_USER_SHSTK);

	// FRED stays only when asked for by name.
	const int ret = cmdline_find_option(cmdline, "fred", arg, sizeof(arg));
	if (ret < 0 || strcmp(arg, "on"))
		setup_clear_cpu_cap(X86_FEATURE_FRED);

	parse_clearcpuid(cmdline);
}

// "clearcpuid=" is read by the early identification above; the boot pass
// of the command line only claims the word, so that it is not handed on to
// the first program.
int __init setup_clearcpuid(char *) { return 1; }
__setup("clearcpuid=", setup_clearcpuid);

// "nofsgsbase": without a value, FSGSBASE is not used.
int x86_nofsgsbase_setup(char *arg)
{
	if (arg && *arg)
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_FSGSBASE);
	pr_info("FSGSBASE disabled via kernel command line\n");
	return 1;
}

// "serialnumber": keeps the Pentium III serial number readable.
int x86_serial_nr_setup(char *s)
{
	disable_serial_number = 0;
	return 1;
}

// "cachesize=": the L2 size in KB, in place of what the processor reports.
int cachesize_setup(char *str)
{
	int v;
	if (str && !kstrtoint(str, 0, &v))
		l2_size_override = v;
	return 1;
}

// "noinvpcid": INVPCID is not used.
int x86_noinvpcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_INVPCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_INVPCID);
	pr_info("noinvpcid: INVPCID feature disabled\n");
	return 0;
}
