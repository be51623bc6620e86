// The execution-domain word (personality) of a task: read and set by the
// personality call; exec and the mapping code read its flags.
#include <kavro/task_struct.h>
#include <x86/ptrace.h>
#include <x86/thread.h>

unsigned int current_personality() { return current->personality; }

long __ia32_sys_personality(const struct pt_regs *regs)
{
	const unsigned int old = current->personality;
	const unsigned int value = static_cast<unsigned int>(regs->bx);
	if (value != 0xffffffff)
		current->personality = value;
	return old;
}
