// Timekeeping stops and restarts with the system: its suspend and resume
// run as system-core steps, on one processor with interrupts off.
#include <kavro/init.h>
#include <kavro/timekeeping.h>
#include <x86/legacy_standins.h>

namespace {
struct syscore_ops timekeeping_syscore_ops = {timekeeping_suspend, timekeeping_resume, nullptr, nullptr};

int __init timekeeping_init_ops(void)
{
	register_syscore_ops(&timekeeping_syscore_ops);
	return 0;
}
} // namespace

device_initcall(timekeeping_init_ops);
