// Early boot parameters: the command line is split into words and each
// "name=value" word is offered to the early handlers registered for name.
// The full parameter parser (quoting rules, module parameters, initcall
// levels) comes with the kernel-parameter code; this is the early pass.
#include <kavro/bootparam.h>
#include <kavro/ctype.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>

static int do_early_param(char *param, char *val)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (p->early && strcmp(param, p->str) == 0) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void parse_early_options(char *cmdline)
{
	char *param, *val;
	while (*cmdline) {
		cmdline = next_arg(cmdline, &param, &val);
		do_early_param(param, val);
	}
}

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
