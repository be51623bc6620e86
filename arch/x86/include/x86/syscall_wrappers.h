// The prototype of every system-call wrapper, generated from the system-call
// table (arch/x86/entry/syscall_table_32.h). Each wrapper takes the saved
// registers and has C linkage, so a wrapper defined with another signature
// is a compile error wherever this header is seen, and one defined where it
// is not seen keeps a C++ name that scripts/check-standins refuses. A
// subsystem defines the wrapper of its call, `long __ia32_sys_NAME(const
// struct pt_regs *regs)`; until then the number's wrapper returns -38
// (ENOSYS). The kernel build includes this header in every file (the
// compiler's -include), so each wrapper's definition follows its
// declaration; one defined with another signature is an overload with a
// C++ name, which scripts/check-standins refuses.
#pragma once

struct pt_regs;

extern "C" {
#define SYSCALL(nr, name) long __ia32_sys_##name(const struct pt_regs *regs);
#define SYSCALL_ABSENT(nr, name) SYSCALL(nr, name)
#define SYSCALL_NONE(nr)
#include "../../entry/syscall_table_32.h"
#undef SYSCALL
#undef SYSCALL_ABSENT
#undef SYSCALL_NONE

// The wrapper of numbers without a call.
long __ia32_sys_ni_syscall(const struct pt_regs *regs);
}
