// What the entry and exit work needs of the process, signal, FPU and
// scheduler code before those exist.
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/task_work.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>

// Stand-in until the x86 exit hooks exist: no stack randomisation and no prediction barrier.
__weak void arch_exit_to_user_mode_extra(void) {}
// Stand-in until the x86 layer marks divider leaks: nothing to clear.
__weak void amd_clear_divider(void) {}
// Stand-in until user-memory faults can be told apart: the byte is read as the library reads it.
__weak int __get_user_nocheck_byte(u8 *val, unsigned long addr)
{
	return __get_user_nocheck_1(reinterpret_cast<const void __user *>(addr), val);
}
