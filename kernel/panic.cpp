// Fatal stops and warnings.
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>

// Set by whoever must see a panic end the machine rather than halt it (the
// in-kernel test runner).
void (*panic_exit_hook)(void);

extern "C" void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;

	asm volatile("cli" ::: "memory");
	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	if (panic_exit_hook)
		panic_exit_hook();
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	for (;;)
		asm volatile("cli; hlt" ::: "memory");
}

extern "C" void __warn_printk(const char *fmt, ...)
{
	va_list args;
	pr_warn("------------[ cut here ]------------\n");
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}
