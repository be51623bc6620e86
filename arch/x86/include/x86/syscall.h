// System calls of the 32-bit ABI.
#pragma once

#include <kavro/types.h>
#include <x86/syscall_wrappers.h>
#include <kavro/entry-common.h>

struct pt_regs;

constexpr unsigned int NR_syscalls = 463;
// Offset of the int 0x80 landing pad inside the vDSO image.
constexpr unsigned long VDSO_INT80_LANDING_PAD = 0x569;

long ia32_sys_call(const struct pt_regs *regs, unsigned int nr);
bool __do_fast_syscall_32(struct pt_regs *regs);
extern "C" void do_int80_syscall_32(struct pt_regs *regs);
extern "C" bool do_fast_syscall_32(struct pt_regs *regs);
extern "C" bool do_SYSENTER_32(struct pt_regs *regs);
void set_randomize_kstack_offset(bool on);
bool randomize_kstack_offset_on();
void arch_exit_to_user_mode_prepare(struct pt_regs *regs);
void entry_ibpb();

// An index forced to 0 when it is not below size, without a branch.
inline unsigned int array_index_nospec(unsigned int index, unsigned int size)
{
	unsigned int mask;
	asm("cmpl %2, %1; sbbl %0, %0" : "=r"(mask) : "r"(index), "g"(size) : "cc");
	return index & mask;
}

// Services of the generic entry, process and file code.
unsigned long current_syscall_work();
unsigned long current_vdso_base();
u32 kstack_offset_seed();
void kstack_offset_set_seed(u32 seed);
bool x86_ibpb_exit_to_user_pending();
void x86_ibpb_exit_to_user_clear();
extern u64 x86_pred_cmd;

long ksys_pread64(unsigned int fd, char *buf, size_t count, s64 pos);
long ksys_pwrite64(unsigned int fd, const char *buf, size_t count, s64 pos);
long do_sys_truncate(const char *pathname, s64 length);
long do_sys_ftruncate(unsigned int fd, s64 length, int small);
long ksys_readahead(int fd, s64 offset, size_t count);
long ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice);
long ksys_sync_file_range(int fd, s64 offset, s64 nbytes, unsigned int flags);
long ksys_fallocate(int fd, int mode, s64 offset, s64 len);
