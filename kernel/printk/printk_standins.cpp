// Services the kernel log calls whose subsystems are not built yet.
#include <kavro/compiler.h>
#include <kavro/sysctl.h>
#include "internal.h"

// Stand-in until irq_work exists: the pending work runs at once where
// consoles may be called, else it waits for the next request.
__weak void printk_irq_work_queue()
{
	if (is_printk_legacy_deferred())
		return;
	wake_up_klogd_work_func();
}
// Stand-in until the panic path collects backtraces from all processors: it never does.
__weak bool panic_collecting_backtraces() { return false; }
// Stand-in until start-up reaches the scheduling state: waiting for consoles is not possible yet.
__weak bool printk_scheduler_running() { return false; }
// Stand-in until crash-dump support exists: there is no vmcoreinfo note to add to.
__weak void vmcoreinfo_append_str(const char *, ...) {}
