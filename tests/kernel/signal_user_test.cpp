// Signals delivered to code running in ring 3: a thread made a user
// process runs small code blobs that install handlers, signal themselves
// and block in system calls, while the test sends signals, waits for the
// child's stops and exit, and reads what the blobs stored in their data
// page and what the kernel left in the signal frames on their stack.
#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/pid.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <x86/cpufeature.h>
#include <x86/fpu.h>
#include <x86/page.h>
#include <x86/segment.h>
#include <x86/sigframe.h>
#include <kavro/mm_types.h>
#include <x86/syscall.h>
#include <x86/thread.h>
#include <x86/traps.h>

#include "user_pages.h"

// The user layout: code, data, a two-page stack, a two-page alternate
// stack, and the page that stands in for the vDSO (shared with the ring3
// suite; vdso_base_scope names it as the vDSO).
#define SG_CODE 0x40200000
#define SG_DATA 0x40202000
#define SG_STACK_TOP 0x40205000
#define SG_ALT 0x40206000
#define SG_ALT_SIZE 0x2000
#define SG_VDSO 0x40024000
#define SG_STR2(x) #x
#define SG_STR(x) SG_STR2(x)
#define SG_AT(slot) SG_STR(SG_DATA + slot)

// Data slots.
#define D_ACT1 0x000      // 20-byte action records, filled by the test
#define D_ACT2 0x020
#define D_ACT3 0x040
#define D_ACT_ALT 0x060
#define D_SS 0x080        // alternate-stack record
#define D_SS_OLD 0x090
#define D_FDS 0x0a0
#define D_BUF 0x0a8
#define D_BUF2 0x0ac
#define D_TS 0x0b0        // nanosleep time
#define D_MASK_ALL 0x0b8
#define D_X0 0x0c0
#define RT_ACT 0x100
#define RT_RET 0x104
#define RT_BX 0x108
#define RT_CX 0x10c
#define RT_SI 0x110
#define RT_DI 0x114
#define RT_BP 0x118
#define RT_FP 0x11c       // 8 bytes
#define RT_FS 0x124
#define RT_ES 0x128
#define RT_XMM 0x12c
#define RT_DONE 0x130
#define H_AX 0x140
#define H_DX 0x144
#define H_CX 0x148
#define H_SP 0x14c
#define H_RET 0x150
#define H_SIG 0x154
#define H_PINFO 0x158
#define H_PUC 0x15c
#define H_SIGNO 0x160
#define H_CODE 0x164
#define H_PID 0x168
#define H_CW 0x16c
#define H_MASK 0x170      // 8 bytes
#define H_COUNT 0x178
#define H_FPSTATE 0x17c
#define H_XMM 0x180
#define H_ST0 0x184
#define H_FLAGS 0x188
#define RT_FLAGS 0x18c
#define CL_PIPE 0x200
#define CL_STAGE 0x204
#define CL_READ1 0x208
#define CL_READ2 0x20c
#define CL_PAUSE 0x210
#define CL_SLEEP 0x214
#define CL_DONE 0x218
#define CL_PAUSE2 0x21c
#define C_AX 0x220
#define C_DX 0x224
#define C_CX 0x228
#define C_SP 0x22c
#define C_RET 0x230
#define C_SIG 0x234
#define C_RETCODE 0x238   // 8 bytes
#define C_OLDMASK 0x240
#define C_FPSTATE 0x244
#define C_WRITE 0x248
#define C_COUNT 0x24c
#define C2_COUNT 0x250
#define A_RET 0x300
#define A_ACT 0x304
#define A_SP0 0x308
#define A_SP1 0x30c
#define A_FLAGS 0x310
#define A_EPERM 0x314
#define A_COUNT 0x318
#define A_DONE 0x31c
#define V_IN 0x3a0     // 32 bytes
#define V_OUT 0x3c0
#define V_H 0x3e0
#define V_DONE 0x39c
#define E_STAGE 0x380
#define E_BAD 0x384
#define D_END 0x400

asm(".pushsection .rodata.signal_user_blob, \"a\"\n"
    ".globl sg_blob_start\n"
    ".globl sg_blob_end\n"
    ".globl sg_rt\n.globl sg_rt_handler\n.globl sg_cl\n.globl sg_cl_handler\n.globl sg_cl_handler2\n"
    ".globl sg_alt\n.globl sg_alt_handler\n.globl sg_term\n.globl sg_segv\n.globl sg_ignore\n"
    ".globl sg_badframe\n.globl sg_spin\n.globl sg_avx\n.globl sg_avx_handler\n"
    "sg_blob_start:\n"
    // Sleeps in pause for good.
    "sg_idle:\n\t"
    "movl $29, %eax\n\tint $0x80\n\tjmp sg_idle\n"

    // The real-time frame: a handler with SA_SIGINFO for SIGUSR1, sent by
    // tkill to the thread itself, with known values in the registers, the
    // x87 stack and xmm0.
    "sg_rt:\n\t"
    "movl $174, %eax\n\tmovl $10, %ebx\n\tmovl $" SG_AT(D_ACT1) ", %ecx\n\txorl %edx, %edx\n\t"
    "movl $8, %esi\n\tint $0x80\n\tmovl %eax, " SG_AT(RT_ACT) "\n\t"
    "fninit\n\tfldpi\n\t"
    "movss " SG_AT(D_X0) ", %xmm0\n\t"
    "movl $224, %eax\n\tint $0x80\n\tmovl %eax, %ebx\n\t"
    "movl $0x11111111, %esi\n\tmovl $0x22222222, %edi\n\tmovl $0x33333333, %ebp\n\t"
    "movl $10, %ecx\n\tmovl $238, %eax\n\tstd\n\tint $0x80\n\t"
    "pushfl\n\tpopl " SG_AT(RT_FLAGS) "\n\tcld\n\t"
    "movl %eax, " SG_AT(RT_RET) "\n\tmovl %ebx, " SG_AT(RT_BX) "\n\tmovl %ecx, " SG_AT(RT_CX) "\n\t"
    "movl %esi, " SG_AT(RT_SI) "\n\tmovl %edi, " SG_AT(RT_DI) "\n\tmovl %ebp, " SG_AT(RT_BP) "\n\t"
    "fstpl " SG_AT(RT_FP) "\n\t"
    "movss %xmm0, " SG_AT(RT_XMM) "\n\t"
    "xorl %eax, %eax\n\tmovw %fs, %ax\n\tmovl %eax, " SG_AT(RT_FS) "\n\t"
    "movw %es, %ax\n\tmovl %eax, " SG_AT(RT_ES) "\n\t"
    "movl $0x7b, %eax\n\tmovl %eax, %es\n\txorl %eax, %eax\n\tmovl %eax, %fs\n\t"
    "movl $0x600dcafe, " SG_AT(RT_DONE) "\n\t"
    "jmp sg_idle\n"
    "sg_rt_handler:\n\t"
    "movl %eax, " SG_AT(H_AX) "\n\tmovl %edx, " SG_AT(H_DX) "\n\tmovl %ecx, " SG_AT(H_CX) "\n\t"
    "movl %esp, " SG_AT(H_SP) "\n\t"
    "movl (%esp), %eax\n\tmovl %eax, " SG_AT(H_RET) "\n\t"
    "movl 4(%esp), %eax\n\tmovl %eax, " SG_AT(H_SIG) "\n\t"
    "movl 8(%esp), %eax\n\tmovl %eax, " SG_AT(H_PINFO) "\n\t"
    "movl (%eax), %ebx\n\tmovl %ebx, " SG_AT(H_SIGNO) "\n\t"
    "movl 8(%eax), %ebx\n\tmovl %ebx, " SG_AT(H_CODE) "\n\t"
    "movl 12(%eax), %ebx\n\tmovl %ebx, " SG_AT(H_PID) "\n\t"
    "movl 12(%esp), %eax\n\tmovl %eax, " SG_AT(H_PUC) "\n\t"
    // The context's selectors: fs 2 stays 2, es 0x1234 cannot load.
    "movl $2, 24(%eax)\n\tmovl $0x1234, 28(%eax)\n\t"
    // The FPU area: its x87 image's st(0) becomes 2.0.
    "movl 96(%eax), %eax\n\tmovl %eax, " SG_AT(H_FPSTATE) "\n\t"
    "movl 32(%eax), %ebx\n\tmovl %ebx, " SG_AT(H_ST0) "\n\t"
    "movl $0, 28(%eax)\n\tmovl $0x80000000, 32(%eax)\n\tmovw $0x4000, 36(%eax)\n\t"
    "fnstcw " SG_AT(H_CW) "\n\t"
    "pushfl\n\tpopl " SG_AT(H_FLAGS) "\n\t"
    "movss %xmm0, " SG_AT(H_XMM) "\n\t"
    "movl $175, %eax\n\txorl %ebx, %ebx\n\txorl %ecx, %ecx\n\tmovl $" SG_AT(H_MASK) ", %edx\n\t"
    "movl $8, %esi\n\tint $0x80\n\t"
    "fninit\n\tfld1\n\tfld1\n\txorps %xmm0, %xmm0\n\t"
    "movl $-1, %ebx\n\tmovl $-1, %esi\n\tmovl $-1, %edi\n\tmovl $-1, %ebp\n\t"
    "incl " SG_AT(H_COUNT) "\n\t"
    "ret\n"

    // The classic frame and the restart rules: a read on an empty pipe is
    // interrupted by SIGUSR2 whose handler (SA_RESTART) writes a byte, so
    // the restarted read returns it; then a handler without SA_RESTART,
    // for a read and for pause; then a nanosleep interrupted by a stop.
    "sg_cl:\n\t"
    "movl $42, %eax\n\tmovl $" SG_AT(D_FDS) ", %ebx\n\tint $0x80\n\tmovl %eax, " SG_AT(CL_PIPE) "\n\t"
    "movl $174, %eax\n\tmovl $12, %ebx\n\tmovl $" SG_AT(D_ACT2) ", %ecx\n\txorl %edx, %edx\n\t"
    "movl $8, %esi\n\tint $0x80\n\t"
    "movl $1, " SG_AT(CL_STAGE) "\n\t"
    "movl $3, %eax\n\tmovl " SG_AT(D_FDS) ", %ebx\n\tmovl $" SG_AT(D_BUF) ", %ecx\n\tmovl $1, %edx\n\t"
    "int $0x80\n\tmovl %eax, " SG_AT(CL_READ1) "\n\t"
    "movl $174, %eax\n\tmovl $12, %ebx\n\tmovl $" SG_AT(D_ACT3) ", %ecx\n\txorl %edx, %edx\n\t"
    "movl $8, %esi\n\tint $0x80\n\t"
    "movl $2, " SG_AT(CL_STAGE) "\n\t"
    "movl $3, %eax\n\tmovl " SG_AT(D_FDS) ", %ebx\n\tmovl $" SG_AT(D_BUF) ", %ecx\n\tmovl $1, %edx\n\t"
    "int $0x80\n\tmovl %eax, " SG_AT(CL_READ2) "\n\t"
    "movl $3, " SG_AT(CL_STAGE) "\n\t"
    "movl $29, %eax\n\tint $0x80\n\tmovl %eax, " SG_AT(CL_PAUSE) "\n\t"
    "movl $4, " SG_AT(CL_STAGE) "\n\t"
    "movl $162, %eax\n\tmovl $" SG_AT(D_TS) ", %ebx\n\txorl %ecx, %ecx\n\tint $0x80\n\t"
    "movl %eax, " SG_AT(CL_SLEEP) "\n\t"
    "movl $5, " SG_AT(CL_STAGE) "\n\t"
    "movl $29, %eax\n\tint $0x80\n\tmovl %eax, " SG_AT(CL_PAUSE2) "\n\t"
    "movl $0x600dcafe, " SG_AT(CL_DONE) "\n\t"
    "jmp sg_idle\n"
    "sg_cl_handler:\n\t"
    "movl %eax, " SG_AT(C_AX) "\n\tmovl %edx, " SG_AT(C_DX) "\n\tmovl %ecx, " SG_AT(C_CX) "\n\t"
    "movl %esp, " SG_AT(C_SP) "\n\t"
    "movl (%esp), %eax\n\tmovl %eax, " SG_AT(C_RET) "\n\t"
    "movl 4(%esp), %eax\n\tmovl %eax, " SG_AT(C_SIG) "\n\t"
    "movl 724(%esp), %eax\n\tmovl %eax, " SG_AT(C_RETCODE) "\n\t"
    "movl 728(%esp), %eax\n\tmovl %eax, " SG_AT(C_RETCODE + 4) "\n\t"
    "movl 88(%esp), %eax\n\tmovl %eax, " SG_AT(C_OLDMASK) "\n\t"
    "movl 84(%esp), %eax\n\tmovl %eax, " SG_AT(C_FPSTATE) "\n\t"
    "movl $4, %eax\n\tmovl " SG_AT(D_FDS + 4) ", %ebx\n\tmovl $" SG_AT(D_BUF2) ", %ecx\n\tmovl $1, %edx\n\t"
    "int $0x80\n\tmovl %eax, " SG_AT(C_WRITE) "\n\t"
    "incl " SG_AT(C_COUNT) "\n\t"
    "ret\n"
    "sg_cl_handler2:\n\t"
    "incl " SG_AT(C2_COUNT) "\n\t"
    "ret\n"

    // The alternate stack: a handler (SA_ONSTACK, SA_NODEFER) that sends
    // its signal again from the alternate stack, so the nested frame goes
    // below its own.
    "sg_alt:\n\t"
    "movl $186, %eax\n\tmovl $" SG_AT(D_SS) ", %ebx\n\txorl %ecx, %ecx\n\tint $0x80\n\t"
    "movl %eax, " SG_AT(A_RET) "\n\t"
    "movl $174, %eax\n\tmovl $10, %ebx\n\tmovl $" SG_AT(D_ACT_ALT) ", %ecx\n\txorl %edx, %edx\n\t"
    "movl $8, %esi\n\tint $0x80\n\tmovl %eax, " SG_AT(A_ACT) "\n\t"
    "movl $224, %eax\n\tint $0x80\n\tmovl %eax, %ebx\n\t"
    "movl $10, %ecx\n\tmovl $238, %eax\n\tint $0x80\n\t"
    "movl $0x600dcafe, " SG_AT(A_DONE) "\n\t"
    "jmp sg_idle\n"
    "sg_alt_handler:\n\t"
    "movl " SG_AT(A_COUNT) ", %eax\n\tmovl %esp, " SG_AT(A_SP0) "(,%eax,4)\n\t"
    "incl " SG_AT(A_COUNT) "\n\t"
    "cmpl $1, %eax\n\tje 1f\n\t"
    "movl $186, %eax\n\txorl %ebx, %ebx\n\tmovl $" SG_AT(D_SS_OLD) ", %ecx\n\tint $0x80\n\t"
    "movl " SG_AT(D_SS_OLD + 4) ", %eax\n\tmovl %eax, " SG_AT(A_FLAGS) "\n\t"
    "movl $186, %eax\n\tmovl $" SG_AT(D_SS) ", %ebx\n\txorl %ecx, %ecx\n\tint $0x80\n\t"
    "movl %eax, " SG_AT(A_EPERM) "\n\t"
    "movl $224, %eax\n\tint $0x80\n\tmovl %eax, %ebx\n\t"
    "movl $10, %ecx\n\tmovl $238, %eax\n\tint $0x80\n"
    "1:\tret\n"

    // Default actions: SIGTERM to itself, a fault, ignored signals then exit(7).
    "sg_term:\n\t"
    "movl $20, %eax\n\tint $0x80\n\tmovl %eax, %ebx\n\tmovl $15, %ecx\n\tmovl $37, %eax\n\tint $0x80\n\t"
    "movl $1, " SG_AT(E_STAGE) "\n\tjmp sg_idle\n"
    "sg_segv:\n\t"
    "movl $0, 0x10\n\tmovl $1, " SG_AT(E_STAGE) "\n\tjmp sg_idle\n"
    "sg_ignore:\n\t"
    "movl $20, %eax\n\tint $0x80\n\tmovl %eax, %edi\n\t"
    "movl %edi, %ebx\n\tmovl $17, %ecx\n\tmovl $37, %eax\n\tint $0x80\n\t"
    "movl %edi, %ebx\n\tmovl $23, %ecx\n\tmovl $37, %eax\n\tint $0x80\n\t"
    "movl %edi, %ebx\n\tmovl $28, %ecx\n\tmovl $37, %eax\n\tint $0x80\n\t"
    "movl $1, " SG_AT(E_STAGE) "\n\t"
    "movl $1, %eax\n\tmovl $7, %ebx\n\tint $0x80\n\tjmp sg_idle\n"
    // rt_sigreturn with a frame that cannot be read.
    "sg_badframe:\n\t"
    "movl $0x40300010, %esp\n\tmovl $173, %eax\n\tint $0x80\n\t"
    "movl $1, " SG_AT(E_STAGE) "\n\tjmp sg_idle\n"
    // Counts for ever with -512 in eax, which signals arriving through
    // interrupts must leave alone (a handler for SIGUSR1 counts them).
    "sg_spin:\n\t"
    "movl $174, %eax\n\tmovl $10, %ebx\n\tmovl $" SG_AT(D_ACT3) ", %ecx\n\txorl %edx, %edx\n\t"
    "movl $8, %esi\n\tint $0x80\n\t"
    "movl $-512, %eax\n"
    "1:\tincl " SG_AT(E_STAGE) "\n\t"
    "cmpl $-512, %eax\n\tje 1b\n\t"
    "movl %eax, " SG_AT(E_BAD) "\n\tmovl $-512, %eax\n\tjmp 1b\n"
    // The AVX upper halves across a handler that finds them clear and
    // sets them (processors with AVX only).
    "sg_avx:\n\t"
    "movl $174, %eax\n\tmovl $10, %ebx\n\tmovl $" SG_AT(D_ACT1) ", %ecx\n\txorl %edx, %edx\n\t"
    "movl $8, %esi\n\tint $0x80\n\t"
    "vmovdqu " SG_AT(V_IN) ", %ymm2\n\t"
    "movl $224, %eax\n\tint $0x80\n\tmovl %eax, %ebx\n\t"
    "movl $10, %ecx\n\tmovl $238, %eax\n\tint $0x80\n\t"
    "vmovdqu %ymm2, " SG_AT(V_OUT) "\n\t"
    "movl $0x600dcafe, " SG_AT(V_DONE) "\n\t"
    "jmp sg_idle\n"
    "sg_avx_handler:\n\t"
    "vmovdqu %ymm2, " SG_AT(V_H) "\n\t"
    "vpcmpeqd %xmm2, %xmm2, %xmm2\n\tvinsertf128 $1, %xmm2, %ymm2, %ymm2\n\t"
    "ret\n"
    "sg_blob_end:\n"
    ".popsection\n");

extern "C" const unsigned char sg_blob_start[], sg_blob_end[], sg_rt[], sg_rt_handler[], sg_cl[], sg_cl_handler[],
	sg_cl_handler2[], sg_alt[], sg_alt_handler[], sg_term[], sg_segv[], sg_ignore[], sg_badframe[], sg_spin[],
	sg_avx[], sg_avx_handler[];

namespace {
using ktest_user::map_user_page;

// The vDSO's two signal-return routines at their offsets.
const unsigned char vdso_sigreturn[] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
const unsigned char vdso_rt_sigreturn[] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80};

struct user_env {
	unsigned char *code, *data, *stack_lo, *stack_hi, *alt_lo, *alt_hi;
	bool ok;
};

// The address space the test's user code runs in names SG_VDSO as its vDSO
// while a test runs.
struct vdso_base_scope {
	struct mm_struct *mm = get_current()->active_mm;
	unsigned long saved = mm->context.vdso;
	vdso_base_scope() { mm->context.vdso = SG_VDSO; }
	~vdso_base_scope() { mm->context.vdso = saved; }
};

user_env setup_user()
{
	user_env e;
	e.code = static_cast<unsigned char *>(map_user_page(SG_CODE));
	map_user_page(SG_CODE + PAGE_SIZE);
	e.data = static_cast<unsigned char *>(map_user_page(SG_DATA));
	e.stack_lo = static_cast<unsigned char *>(map_user_page(SG_STACK_TOP - 2 * PAGE_SIZE));
	e.stack_hi = static_cast<unsigned char *>(map_user_page(SG_STACK_TOP - PAGE_SIZE));
	e.alt_lo = static_cast<unsigned char *>(map_user_page(SG_ALT));
	e.alt_hi = static_cast<unsigned char *>(map_user_page(SG_ALT + PAGE_SIZE));
	auto *vdso = static_cast<unsigned char *>(map_user_page(SG_VDSO));
	e.ok = e.code && e.data && e.stack_lo && e.stack_hi && e.alt_lo && e.alt_hi && vdso;
	if (!e.ok)
		return e;
	memcpy(vdso + VDSO_SIGRETURN, vdso_sigreturn, sizeof(vdso_sigreturn));
	memcpy(vdso + VDSO_RT_SIGRETURN, vdso_rt_sigreturn, sizeof(vdso_rt_sigreturn));
	const size_t len = static_cast<size_t>(sg_blob_end - sg_blob_start);
	memcpy(e.code, sg_blob_start, len);
	memset(e.data, 0, D_END);
	return e;
}

u32 uaddr_of(const unsigned char *sym) { return SG_CODE + static_cast<u32>(sym - sg_blob_start); }

u32 slot(const unsigned char *data, unsigned off)
{
	u32 v;
	memcpy(&v, data + off, sizeof(v));
	return v;
}
void set_slot(unsigned char *data, unsigned off, u32 v) { memcpy(data + off, &v, sizeof(v)); }

void set_action(unsigned char *data, unsigned off, const unsigned char *handler, u32 flags)
{
	const u32 act[5] = {uaddr_of(handler), flags, 0, 0, 0};
	memcpy(data + off, act, sizeof(act));
}

// Reads user stack memory through the kernel aliases.
u32 stack_word(const user_env &e, u32 addr)
{
	const u32 lo = SG_STACK_TOP - 2 * PAGE_SIZE;
	if (addr < lo || addr + 4 > SG_STACK_TOP)
		return 0xdeadbeef;
	const unsigned char *page = addr - lo < PAGE_SIZE ? e.stack_lo : e.stack_hi;
	return slot(page, (addr - lo) % PAGE_SIZE);
}

unsigned long entry_ip;
int enter_user_mode(void *)
{
	start_thread(task_pt_regs(get_current()), entry_ip, SG_STACK_TOP);
	return 0;
}

// Starts the blob at entry as a child of the test; its task, referenced.
struct task_struct *start_user(const unsigned char *entry, int *pid)
{
	entry_ip = uaddr_of(entry);
	*pid = user_mode_thread(enter_user_mode, nullptr, SIGCHLD);
	if (*pid <= 0)
		return nullptr;
	return find_get_task_by_vpid(*pid);
}

// Bounded waits on what the blob stores and on the task's state.
bool wait_for_slot(const unsigned char *data, unsigned off, u32 value)
{
	for (int i = 0; i < 1000; i++) {
		if (__atomic_load_n(reinterpret_cast<const u32 *>(data + off), __ATOMIC_ACQUIRE) == value)
			return true;
		msleep(5);
	}
	return false;
}
bool wait_for_sleep(struct task_struct *p)
{
	for (int i = 0; i < 1000; i++) {
		if (READ_ONCE(p->__state) & TASK_INTERRUPTIBLE)
			return true;
		msleep(5);
	}
	return false;
}

// Waits for the child's report; the status word lives in the data page.
int wait_status(unsigned char *data, int pid, int options)
{
	set_slot(data, D_END - 4, 0x5a5a5a5a);
	const long ret = kernel_wait4(pid, reinterpret_cast<int __user *>(SG_DATA + D_END - 4), options, nullptr);
	if (ret != pid)
		return static_cast<int>(ret) | 0x40000000;
	return static_cast<int>(slot(data, D_END - 4));
}

// SIGKILL ends the child; its wait status.
int kill_and_reap(unsigned char *data, struct task_struct *p, int pid)
{
	send_sig(SIGKILL, p, 1);
	const int status = wait_status(data, pid, 0);
	put_task_struct(p);
	return status;
}
} // namespace

// A handler with SA_SIGINFO gets the real-time frame: the registers point
// at the record and the context, the return goes through the vDSO, the
// FPU starts clean and the signal is blocked; sigreturn brings back every
// register, the FPU state as the handler left it in the frame, and the
// selectors the context names (one that cannot load becomes null).
KTEST(signal_user, real_time_frame_and_sigreturn)
{
	vdso_base_scope vdso_base;
	user_env e = setup_user();
	KEXPECT_TRUE(e.ok);
	if (!e.ok)
		return;
	set_action(e.data, D_ACT1, sg_rt_handler, SA_SIGINFO);
	set_slot(e.data, D_X0, 0x3f800000); // 1.0f
	int pid;
	struct task_struct *p = start_user(sg_rt, &pid);
	KEXPECT_NE(p, nullptr);
	if (!p)
		return;
	KEXPECT_TRUE(wait_for_slot(e.data, RT_DONE, 0x600dcafe));
	KEXPECT_EQ(slot(e.data, RT_ACT), 0U);
	KEXPECT_EQ(slot(e.data, H_COUNT), 1U);
	// What the handler found.
	KEXPECT_EQ(slot(e.data, H_AX), 10U);
	KEXPECT_EQ(slot(e.data, H_SIG), 10U);
	const u32 sp = slot(e.data, H_SP);
	KEXPECT_EQ((sp + 4) % 16, 0U);
	KEXPECT_EQ(slot(e.data, H_PINFO), sp + 16);
	KEXPECT_EQ(slot(e.data, H_PUC), sp + 144);
	KEXPECT_EQ(slot(e.data, H_DX), sp + 16);
	KEXPECT_EQ(slot(e.data, H_CX), sp + 144);
	KEXPECT_EQ(slot(e.data, H_RET), static_cast<u32>(SG_VDSO + VDSO_RT_SIGRETURN));
	KEXPECT_EQ(slot(e.data, H_SIGNO), 10U);
	KEXPECT_EQ(static_cast<s32>(slot(e.data, H_CODE)), SI_THREAD_KILL);
	KEXPECT_EQ(static_cast<int>(slot(e.data, H_PID)), pid);
	KEXPECT_EQ(slot(e.data, H_CW) & 0xffff, 0x37fU);
	KEXPECT_EQ(slot(e.data, H_FLAGS) & 0x400, 0U); // the handler starts with DF clear
	KEXPECT_EQ(slot(e.data, RT_FLAGS) & 0x400, 0x400U);
	KEXPECT_EQ(slot(e.data, H_XMM), 0U);
	KEXPECT_EQ(slot(e.data, H_MASK), 1U << 9);
	KEXPECT_EQ(slot(e.data, H_MASK + 4), 0U);
	// The frame as the kernel wrote it: the context's mask words, the
	// saved stack pointer and the FPU area with the x87 stack holding pi.
	KEXPECT_EQ(stack_word(e, sp + 252), 0U);
	KEXPECT_EQ(stack_word(e, sp + 164 + 28), static_cast<u32>(SG_STACK_TOP));
	KEXPECT_EQ(stack_word(e, sp + 164 + 60) & 0xffff, static_cast<u32>(__USER_CS));
	const u32 fp = slot(e.data, H_FPSTATE);
	KEXPECT_GT(fp, sp + 268 - 1);
	KEXPECT_LT(fp, static_cast<u32>(SG_STACK_TOP));
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		KEXPECT_EQ((fp + FXSR_FRAME_HEADER) % 64, 0U);
		KEXPECT_EQ(stack_word(e, fp + 108) >> 16, 0U); // magic: an FXSAVE image follows
		KEXPECT_EQ(stack_word(e, fp + 112 + 464), FPU_SW_DESC_MAGIC);
		const u32 state_size = stack_word(e, fp + 112 + 464 + 16);
		if (boot_cpu_has(X86_FEATURE_XSAVE))
			KEXPECT_EQ(stack_word(e, fp + 112 + state_size), FPU_END_MARKER);
	}
	// Full tag word: only the top register (7) is valid.
	KEXPECT_EQ(stack_word(e, fp + 8), 0xffff3fffU);
	KEXPECT_EQ(slot(e.data, H_ST0), 0xc90fdaa2U); // st(0) held pi
	KEXPECT_EQ(stack_word(e, fp + 36) & 0xffff, 0x4000U);
	// After sigreturn.
	KEXPECT_EQ(slot(e.data, RT_RET), 0U);
	KEXPECT_EQ(static_cast<int>(slot(e.data, RT_BX)), pid);
	KEXPECT_EQ(slot(e.data, RT_CX), 10U);
	KEXPECT_EQ(slot(e.data, RT_SI), 0x11111111U);
	KEXPECT_EQ(slot(e.data, RT_DI), 0x22222222U);
	KEXPECT_EQ(slot(e.data, RT_BP), 0x33333333U);
	KEXPECT_EQ(slot(e.data, RT_FP), 0U);
	KEXPECT_EQ(slot(e.data, RT_FP + 4), 0x40000000U); // 2.0 as the handler wrote it
	KEXPECT_EQ(slot(e.data, RT_XMM), 0x3f800000U);
	KEXPECT_EQ(slot(e.data, RT_FS), 2U);
	KEXPECT_EQ(slot(e.data, RT_ES), 0U);
	KEXPECT_TRUE(wait_for_sleep(p));
	KEXPECT_EQ(p->blocked_mask, 0ULL);
	KEXPECT_EQ(kill_and_reap(e.data, p, pid), SIGKILL);
}

// A handler without SA_SIGINFO gets the classic frame (return code bytes
// in it, the return through the vDSO's routine). An interrupted read
// restarts after a SA_RESTART handler and fails with -EINTR after another;
// pause fails with -EINTR after a handler; a nanosleep interrupted by a
// stop resumes after SIGCONT through restart_syscall and completes, and
// the parent sees the stop and the continue.
KTEST(signal_user, classic_frame_restarts_and_stops)
{
	vdso_base_scope vdso_base;
	user_env e = setup_user();
	KEXPECT_TRUE(e.ok);
	if (!e.ok)
		return;
	set_action(e.data, D_ACT2, sg_cl_handler, SA_RESTART);
	set_action(e.data, D_ACT3, sg_cl_handler2, 0);
	const u32 ts[2] = {0, 300000000}; // 300 ms
	memcpy(e.data + D_TS, ts, sizeof(ts));
	int pid;
	struct task_struct *p = start_user(sg_cl, &pid);
	KEXPECT_NE(p, nullptr);
	if (!p)
		return;
	KEXPECT_TRUE(wait_for_slot(e.data, CL_STAGE, 1));
	KEXPECT_TRUE(wait_for_sleep(p));
	send_sig(SIGUSR2, p, 1);
	KEXPECT_TRUE(wait_for_slot(e.data, CL_STAGE, 2));
	KEXPECT_TRUE(wait_for_sleep(p));
	send_sig(SIGUSR2, p, 1);
	KEXPECT_TRUE(wait_for_slot(e.data, CL_STAGE, 3));
	KEXPECT_TRUE(wait_for_sleep(p));
	send_sig(SIGUSR2, p, 1);
	KEXPECT_TRUE(wait_for_slot(e.data, CL_STAGE, 4));
	KEXPECT_TRUE(wait_for_sleep(p));
	send_sig(SIGSTOP, p, 1);
	KEXPECT_EQ(wait_status(e.data, pid, WUNTRACED), (SIGSTOP << 8) | 0x7f);
	KEXPECT_TRUE(READ_ONCE(p->__state) & __TASK_STOPPED);
	send_sig(SIGCONT, p, 1);
	KEXPECT_EQ(wait_status(e.data, pid, WCONTINUED), 0xffff);
	// pause is restarted across a stop without a handler, and only a
	// handled signal ends it.
	KEXPECT_TRUE(wait_for_slot(e.data, CL_STAGE, 5));
	KEXPECT_TRUE(wait_for_sleep(p));
	send_sig(SIGSTOP, p, 1);
	KEXPECT_EQ(wait_status(e.data, pid, WUNTRACED), (SIGSTOP << 8) | 0x7f);
	send_sig(SIGCONT, p, 1);
	KEXPECT_EQ(wait_status(e.data, pid, WCONTINUED), 0xffff);
	KEXPECT_TRUE(wait_for_sleep(p));
	msleep(20);
	KEXPECT_EQ(slot(e.data, CL_PAUSE2), 0U);
	send_sig(SIGUSR2, p, 1);
	KEXPECT_TRUE(wait_for_slot(e.data, CL_DONE, 0x600dcafe));
	KEXPECT_EQ(static_cast<s32>(slot(e.data, CL_PAUSE2)), -EINTR);

	KEXPECT_EQ(slot(e.data, CL_PIPE), 0U);
	KEXPECT_EQ(slot(e.data, CL_READ1), 1U);
	KEXPECT_EQ(slot(e.data, C_COUNT), 1U);
	KEXPECT_EQ(slot(e.data, C_WRITE), 1U);
	KEXPECT_EQ(slot(e.data, C_AX), 12U);
	KEXPECT_EQ(slot(e.data, C_DX), 0U);
	KEXPECT_EQ(slot(e.data, C_CX), 0U);
	KEXPECT_EQ(slot(e.data, C_SIG), 12U);
	KEXPECT_EQ((slot(e.data, C_SP) + 4) % 16, 0U);
	KEXPECT_EQ(slot(e.data, C_RET), static_cast<u32>(SG_VDSO + VDSO_SIGRETURN));
	KEXPECT_EQ(slot(e.data, C_RETCODE), 0x0077b858U);
	KEXPECT_EQ(slot(e.data, C_RETCODE + 4), 0x80cd0000U);
	KEXPECT_EQ(slot(e.data, C_OLDMASK), 0U);
	KEXPECT_GT(slot(e.data, C_FPSTATE), slot(e.data, C_SP) + 731);
	KEXPECT_EQ(static_cast<s32>(slot(e.data, CL_READ2)), -EINTR);
	KEXPECT_EQ(static_cast<s32>(slot(e.data, CL_PAUSE)), -EINTR);
	KEXPECT_EQ(slot(e.data, C2_COUNT), 3U);
	KEXPECT_EQ(slot(e.data, CL_SLEEP), 0U);
	KEXPECT_EQ(kill_and_reap(e.data, p, pid), SIGKILL);
}

// SA_ONSTACK runs the handler on the alternate stack, which then reports
// SS_ONSTACK and refuses changes; a nested delivery (SA_NODEFER) goes
// below the running frame on the same stack.
KTEST(signal_user, alternate_stack_and_nesting)
{
	vdso_base_scope vdso_base;
	user_env e = setup_user();
	KEXPECT_TRUE(e.ok);
	if (!e.ok)
		return;
	set_action(e.data, D_ACT_ALT, sg_alt_handler, SA_SIGINFO | SA_ONSTACK | SA_NODEFER);
	const u32 ss[3] = {SG_ALT, 0, SG_ALT_SIZE};
	memcpy(e.data + D_SS, ss, sizeof(ss));
	int pid;
	struct task_struct *p = start_user(sg_alt, &pid);
	KEXPECT_NE(p, nullptr);
	if (!p)
		return;
	KEXPECT_TRUE(wait_for_slot(e.data, A_DONE, 0x600dcafe));
	KEXPECT_EQ(slot(e.data, A_RET), 0U);
	KEXPECT_EQ(slot(e.data, A_ACT), 0U);
	KEXPECT_EQ(slot(e.data, A_COUNT), 2U);
	const u32 sp0 = slot(e.data, A_SP0), sp1 = slot(e.data, A_SP1);
	KEXPECT_GT(sp0, static_cast<u32>(SG_ALT));
	KEXPECT_LT(sp0, static_cast<u32>(SG_ALT + SG_ALT_SIZE));
	KEXPECT_GT(sp1, static_cast<u32>(SG_ALT));
	KEXPECT_LT(sp1, sp0);
	KEXPECT_EQ(slot(e.data, A_FLAGS), SS_ONSTACK);
	KEXPECT_EQ(static_cast<s32>(slot(e.data, A_EPERM)), -EPERM);
	KEXPECT_EQ(kill_and_reap(e.data, p, pid), SIGKILL);
}

// Default actions: SIGTERM ends the process with its number, a fault ends
// it with SIGSEGV, ignored signals change nothing, a frame that cannot be
// read by rt_sigreturn ends it with SIGSEGV, and a stopped process neither
// runs nor dies until SIGCONT.
KTEST(signal_user, default_actions)
{
	vdso_base_scope vdso_base;
	user_env e = setup_user();
	KEXPECT_TRUE(e.ok);
	if (!e.ok)
		return;
	const struct {
		const unsigned char *entry;
		int status;
		u32 stage;
	} cases[] = {
		{sg_term, SIGTERM, 0},
		{sg_segv, SIGSEGV, 0},
		{sg_ignore, 7 << 8, 1},
		{sg_badframe, SIGSEGV, 0},
	};
	for (const auto &c : cases) {
		set_slot(e.data, E_STAGE, 0);
		int pid;
		struct task_struct *p = start_user(c.entry, &pid);
		KEXPECT_NE(p, nullptr);
		if (!p)
			continue;
		KEXPECT_EQ(wait_status(e.data, pid, 0), c.status);
		KEXPECT_EQ(slot(e.data, E_STAGE), c.stage);
		put_task_struct(p);
	}

	set_slot(e.data, E_STAGE, 0);
	set_action(e.data, D_ACT3, sg_cl_handler2, SA_RESTART);
	int pid;
	struct task_struct *p = start_user(sg_spin, &pid);
	KEXPECT_NE(p, nullptr);
	if (!p)
		return;
	for (int i = 0; i < 1000 && slot(e.data, E_STAGE) < 1000; i++)
		msleep(5);
	KEXPECT_GE(slot(e.data, E_STAGE), 1000U);
	for (u32 i = 1; i <= 3; i++) {
		send_sig(SIGUSR1, p, 1);
		for (int j = 0; j < 1000 && slot(e.data, C2_COUNT) < i; j++)
			msleep(5);
	}
	KEXPECT_EQ(slot(e.data, C2_COUNT), 3U);
	KEXPECT_EQ(slot(e.data, E_BAD), 0U);
	// The child of process 1 is in an orphaned process group: SIGTSTP is
	// dropped there, SIGSTOP is not.
	if (current->tgid == 1) {
		send_sig(SIGTSTP, p, 1);
		const u32 before = slot(e.data, E_STAGE);
		for (int i = 0; i < 1000 && slot(e.data, E_STAGE) - before < 1000; i++)
			msleep(5);
		KEXPECT_GE(slot(e.data, E_STAGE) - before, 1000U);
		KEXPECT_EQ(wait_status(e.data, pid, WUNTRACED | WNOHANG), 0x40000000);
	}
	send_sig(SIGSTOP, p, 1);
	KEXPECT_EQ(wait_status(e.data, pid, WUNTRACED), (SIGSTOP << 8) | 0x7f);
	const u32 stopped_at = slot(e.data, E_STAGE);
	msleep(20);
	KEXPECT_EQ(slot(e.data, E_STAGE), stopped_at);
	send_sig(SIGCONT, p, 1);
	KEXPECT_EQ(wait_status(e.data, pid, WCONTINUED), 0xffff);
	for (int i = 0; i < 1000 && slot(e.data, E_STAGE) == stopped_at; i++)
		msleep(5);
	KEXPECT_NE(slot(e.data, E_STAGE), stopped_at);
	KEXPECT_EQ(kill_and_reap(e.data, p, pid), SIGKILL);
}

// With XSAVE the frame carries the extended state: the AVX registers'
// upper halves come back after the handler (which starts with them clear).
KTEST(signal_user, avx_state_across_handler)
{
	if (!boot_cpu_has(X86_FEATURE_AVX) || !boot_cpu_has(X86_FEATURE_XSAVE))
		return;
	user_env e = setup_user();
	KEXPECT_TRUE(e.ok);
	if (!e.ok)
		return;
	set_action(e.data, D_ACT1, sg_avx_handler, SA_SIGINFO);
	for (unsigned i = 0; i < 8; i++)
		set_slot(e.data, V_IN + 4 * i, 0x01010101U * (i + 1));
	int pid;
	struct task_struct *p = start_user(sg_avx, &pid);
	KEXPECT_NE(p, nullptr);
	if (!p)
		return;
	KEXPECT_TRUE(wait_for_slot(e.data, V_DONE, 0x600dcafe));
	for (unsigned i = 0; i < 8; i++) {
		KEXPECT_EQ(slot(e.data, V_OUT + 4 * i), 0x01010101U * (i + 1));
		KEXPECT_EQ(slot(e.data, V_H + 4 * i), 0U);
	}
	KEXPECT_EQ(kill_and_reap(e.data, p, pid), SIGKILL);
}
