// The calls of facilities this system does not have: each ignores its
// arguments and returns -ENOSYS, so that programs can probe for the
// facility and fall back.
#include <kavro/errno.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#define SYSCALL(nr, name)
#define SYSCALL_NONE(nr)
#define SYSCALL_ABSENT(nr, name) \
	long __ia32_sys_##name(const struct pt_regs *) { return -ENOSYS; }
#include "../arch/x86/entry/syscall_table_32.h"
#undef SYSCALL
#undef SYSCALL_NONE
#undef SYSCALL_ABSENT
