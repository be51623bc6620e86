// Start-up of a test program: reads the initial stack, finds the vDSO's
// system-call entry, runs main and exits with its result.
#include <user/start.h>
#include <user/string.h>
#include <user/sys.h>

extern "C" {
int user_argc;
char **user_argv;
char **user_envp;
const struct auxv_entry *user_auxv;
unsigned long user_vsyscall_entry;

[[noreturn]] void user_start(long *sp);
}

unsigned long getauxval(unsigned long type, unsigned long fallback)
{
	for (const auxv_entry *a = user_auxv; a && a->type != AT_NULL; a++)
		if (a->type == type)
			return a->value;
	return fallback;
}

const char *getenv(const char *name)
{
	size_t n = strlen(name);
	for (char **e = user_envp; e && *e; e++)
		if (!strncmp(*e, name, n) && (*e)[n] == '=')
			return *e + n + 1;
	return nullptr;
}

void sys_exit_group(int status)
{
	for (;;)
		syscall(SYS_exit_group, status);
}

void sys_exit(int status)
{
	for (;;)
		syscall(SYS_exit, status);
}

void user_start(long *sp)
{
	user_argc = static_cast<int>(sp[0]);
	user_argv = reinterpret_cast<char **>(sp + 1);
	user_envp = user_argv + user_argc + 1;
	char **e = user_envp;
	while (*e)
		e++;
	user_auxv = reinterpret_cast<const auxv_entry *>(e + 1);
	user_vsyscall_entry = getauxval(AT_SYSINFO);
	sys_exit_group(main(user_argc, user_argv, user_envp));
}
