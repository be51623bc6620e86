// The boot command line: the early pass over the early setup handlers, the
// main pass that sets kernel parameters and runs the remaining setup
// handlers, and the words nobody claims, which become the first program's
// arguments (no value) and environment (with a value).
#include <kavro/bootparam.h>
#include <kavro/boot_params.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/utsname.h>

// Weak so that programs linking this file without a setup table see an
// empty one.
extern "C" __weak const struct obs_kernel_param __setup_start[], __setup_end[];

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=kavro", nullptr};
const char *execute_command;
const char *ramdisk_execute_command = "/init";
int reset_devices;

// Set when a word found no slot: start-up panics once the console is up.
const char *panic_later, *panic_param;

namespace {

int do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	// Everything is accepted: the main pass judges the word again.
	return 0;
}

// Runs the non-early setup handlers whose name starts the word; true when
// one consumed it, or when an early handler already took it.
bool obsolete_checksetup(char *line)
{
	bool had_early_param = false;

	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		const size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			// The early pass ran it; only an exact name counts.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

} // namespace

void repair_env_string(char *param, char *val)
{
	if (!val)
		return;
	const size_t len = strlen(param);
	if (val == param + len + 1) {
		val[-1] = '=';
	} else if (val == param + len + 2) {
		// A quoted value: the quote sat between the name and the value.
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	} else {
		BUG();
	}
}

int set_init_arg(char *param, char *val, const char *unused, void *arg)
{
	unsigned int i;

	if (panic_later)
		return 0;
	repair_env_string(param, val);
	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = param;
			return 0;
		}
	}
	argv_init[i] = param;
	return 0;
}

int unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	const size_t len = strlen(param);

	if (sysctl_is_alias(param))
		return 0;
	repair_env_string(param, val);

	// Boot-loader identifiers are not meant for anyone.
	if (strncmp(param, "BOOT_IMAGE=", 11) == 0 || strncmp(param, "kexec", 5) == 0)
		return 0;
	if (obsolete_checksetup(param))
		return 0;
	// A parameter of a component that is not built in.
	if (memchr(param, '.', len))
		return 0;
	if (panic_later)
		return 0;

	if (val) {
		// Environment entry: replace one of the same name, else append.
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
				return 0;
			}
			if (strncmp(param, envp_init[i], static_cast<size_t>(val - param)) == 0)
				break;
		}
		envp_init[i] = param;
	} else {
		unsigned int i;
		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "init";
				panic_param = param;
				return 0;
			}
		}
		argv_init[i] = param;
	}
	return 0;
}

void parse_early_options(char *cmdline) { parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param); }

// Runs the early handlers once, on a scratch copy of the command line.
void parse_early_param()
{
	static bool done;
	static char tmp_cmdline[COMMAND_LINE_SIZE];

	if (done)
		return;
	strscpy(tmp_cmdline, boot_command_line, sizeof(tmp_cmdline));
	parse_early_options(tmp_cmdline);
	done = true;
}

void print_unknown_bootoptions()
{
	const char *const *p;
	size_t len = 0;

	// Nothing collected, or start-up is about to panic over it anyway.
	if (panic_later || (!argv_init[1] && !envp_init[2]))
		return;

	// One blank before each word, the first dropped, and the terminator.
	for (p = &argv_init[1]; *p; p++)
		len += 1 + strlen(*p);
	for (p = &envp_init[2]; *p; p++)
		len += 1 + strlen(*p);

	char *unknown_options = static_cast<char *>(memblock_alloc(len, 1));
	if (!unknown_options) {
		pr_err("%s: Failed to allocate %zu bytes\n", __func__, len);
		return;
	}
	char *end = unknown_options;
	for (p = &argv_init[1]; *p; p++)
		end += sprintf(end, " %s", *p);
	for (p = &envp_init[2]; *p; p++)
		end += sprintf(end, " %s", *p);

	pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
		  &unknown_options[1]);
	memblock_free(unknown_options, len);
}

void parse_init_args(char *args)
{
	static char dashes[] = "--";

	// Every word after the first "--" is the program's, a later "--" too.
	while (!IS_ERR_OR_NULL(args)) {
		args = parse_args("Setting init args", args, nullptr, 0, -1, -1, nullptr, set_init_arg);
		if (!IS_ERR_OR_NULL(args))
			set_init_arg(dashes, nullptr, nullptr, nullptr);
	}
}

void parse_boot_command_line(char *command_line)
{
	char *after_dashes = parse_args("Booting kernel", command_line, __start___param,
					static_cast<unsigned>(__stop___param - __start___param), -1, -1, nullptr,
					unknown_bootoption);
	parse_init_args(after_dashes);
	print_unknown_bootoptions();
}

void check_boot_init_vars()
{
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);
}

// Setup handlers of start-up itself.
namespace {

int rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	// The program's own arguments start afresh.
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}

int init_setup(char *str)
{
	execute_command = str;
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}

int warn_bootconfig(char *str)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
	return 0;
}

int set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}

// The initial host name; a longer one is cut to what the field holds.
int early_hostname(char *arg)
{
	const size_t bufsize = sizeof(init_uts_ns.name.nodename);
	const size_t maxlen = bufsize - 1;

	// A bare "hostname" names nothing.
	if (!arg)
		return -EINVAL;
	if (strscpy(init_uts_ns.name.nodename, arg, bufsize) < 0)
		pr_warn("hostname parameter exceeds %zd characters and will be truncated", maxlen);
	return 0;
}

} // namespace

__setup("rdinit=", rdinit_setup);
__setup("init=", init_setup);
early_param("bootconfig", warn_bootconfig);
__setup("reset_devices", set_reset_devices);
early_param("hostname", early_hostname);
