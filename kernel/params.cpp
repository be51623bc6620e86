// Early boot parameters: the command line is split into words and each
// "name=value" word is offered to the early handlers registered for name.
// The full parameter parser (quoting rules, module parameters, initcall
// levels) comes with the kernel-parameter code; this is the early pass.
#include <kavro/bootparam.h>
#include <kavro/ctype.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>

// Splits off the next word of args (double quotes group spaces). Returns the
// rest of the text; param and val point into args, val is null without "=".
char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	while (isspace(*args))
		args++;
	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next = args + i;
	if (*next)
		*next++ = '\0';
	while (isspace(*next))
		next++;
	return next;
}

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
