// System-call wrappers and entry services of subsystems that are not built
// yet: each wrapper returns -38 (ENOSYS) until its subsystem defines it.
#include <kavro/compiler.h>
#include <x86/msr.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

// Until its subsystem defines it, the wrapper of each call in the table
// returns -38; these are the table's default, not stand-ins, and a real
// wrapper replaces one by being linked in. The wrappers that assemble
// 64-bit arguments (syscall_32.cpp) get none: SYSCALL_OWN_<name> marks
// them, and WRAPPER_OWNED(name) expands to 1 for a marked name, else 0.
#define SYSCALL_OWN_ia32_pread64 ~, 1
#define SYSCALL_OWN_ia32_pwrite64 ~, 1
#define SYSCALL_OWN_ia32_truncate64 ~, 1
#define SYSCALL_OWN_ia32_ftruncate64 ~, 1
#define SYSCALL_OWN_ia32_readahead ~, 1
#define SYSCALL_OWN_ia32_fadvise64 ~, 1
#define SYSCALL_OWN_ia32_fadvise64_64 ~, 1
#define SYSCALL_OWN_ia32_sync_file_range ~, 1
#define SYSCALL_OWN_ia32_fallocate ~, 1
#define WRAPPER_SECOND(...) WRAPPER_SECOND_(__VA_ARGS__)
#define WRAPPER_SECOND_(a, b, ...) b
#define WRAPPER_OWNED(name) WRAPPER_SECOND(SYSCALL_OWN_##name, 0, ~)
#define WRAPPER_CAT(a, b) WRAPPER_CAT_(a, b)
#define WRAPPER_CAT_(a, b) a##b
#define WRAPPER_STUB_0(name) \
	__weak long __ia32_sys_##name(const struct pt_regs *) { return -38; }
#define WRAPPER_STUB_1(name)
#define SYSCALL(nr, name) WRAPPER_CAT(WRAPPER_STUB_, WRAPPER_OWNED(name))(name)
#define SYSCALL_ABSENT(nr, name) SYSCALL(nr, name)
#define SYSCALL_NONE(nr)
#include "syscall_table_32.h"

// Stand-in until the file code exists: no descriptor, path or file exists.
__weak long ksys_sync_file_range(int, s64, s64, unsigned int) { return -38; }
__weak long ksys_fallocate(int, int, s64, s64) { return -38; }

// Stand-in until tasks carry a stack-offset seed: one shared seed.
namespace {
u32 shared_kstack_seed;
}
__weak u32 kstack_offset_seed() { return shared_kstack_seed; }
__weak void kstack_offset_set_seed(u32 seed) { shared_kstack_seed = seed; }
// Stand-in until the virtualisation host exists: no barrier is requested.
__weak bool x86_ibpb_exit_to_user_pending() { return false; }
__weak void x86_ibpb_exit_to_user_clear() {}
