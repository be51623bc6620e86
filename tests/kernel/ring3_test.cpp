// A round trip through ring 3 without a user program: a thread made to
// become a user process gets a fresh user frame, as exec gives one, and
// leaves through the real return-to-user path into a small code blob on a
// user page. The blob makes system calls through int 0x80 and through
// SYSENTER, stores what they return in its data page, then sleeps in a
// loop; the test reads the page through the kernel alias.
#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/mm_types.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <x86/desc.h>
#include <x86/msr.h>
#include <x86/page.h>
#include <x86/segment.h>
#include <x86/syscall.h>
#include <x86/thread.h>
#include <x86/traps.h>

#include "user_pages.h"

// The user layout: code, data, and a stack page below its top.
#define R3_CODE 0x40020000
#define R3_DATA 0x40021000
#define R3_STACK_TOP 0x40023000
// The page standing in for the vDSO: its entry routine and landing pad.
#define R3_VDSO 0x40024000
#define R3_VSYSCALL 0x560
#define R3_STR2(x) #x
#define R3_STR(x) R3_STR2(x)
// Result slots, byte offsets into the data page.
#define R3_ENOSYS 0x00
#define R3_OUT_OF_RANGE 0x04
#define R3_TIME 0x08
#define R3_TIME_STORED 0x0c
#define R3_TIME_PTR 0x10
#define R3_GTOD 0x14
#define R3_TV 0x18
#define R3_PRCTL 0x20
#define R3_SI 0x24
#define R3_DI 0x28
#define R3_BP 0x2c
#define R3_CS 0x30
#define R3_SP 0x34
#define R3_DONE 0x3c
#define R3_LOOPS 0x40
#define R3_SLEEP 0x44
#define R3_TS 0x48
#define R3_SE_ENOSYS 0x50
#define R3_SE_CX 0x54
#define R3_SE_DX 0x58
#define R3_SE_TIME 0x5c
#define R3_SE_TIME_STORED 0x60
#define R3_SE_SP 0x64
#define R3_SLOTS_END 0x68
#define R3_AT(slot) R3_STR(R3_DATA + slot)

// The blob: position-independent apart from its absolute data addresses.
asm(".pushsection .rodata.ring3_blob, \"a\"\n"
    ".globl ring3_blob_start\n"
    ".globl ring3_blob_end\n"
    "ring3_blob_start:\n\t"
    // A number without a call, and one past the table.
    "movl $17, %eax\n\tint $0x80\n\tmovl %eax, " R3_AT(R3_ENOSYS) "\n\t"
    "movl $463, %eax\n\tint $0x80\n\tmovl %eax, " R3_AT(R3_OUT_OF_RANGE) "\n\t"
    // time(NULL), then time(&t): the kernel stores into the user page.
    "movl $13, %eax\n\txorl %ebx, %ebx\n\tint $0x80\n\tmovl %eax, " R3_AT(R3_TIME) "\n\t"
    "movl $13, %eax\n\tmovl $" R3_AT(R3_TIME_STORED) ", %ebx\n\tint $0x80\n\t"
    "movl %eax, " R3_AT(R3_TIME_PTR) "\n\t"
    // gettimeofday(&tv, NULL).
    "movl $78, %eax\n\tmovl $" R3_AT(R3_TV) ", %ebx\n\txorl %ecx, %ecx\n\tint $0x80\n\t"
    "movl %eax, " R3_AT(R3_GTOD) "\n\t"
    // arch_prctl: is CPUID allowed?
    "movl $384, %eax\n\tmovl $0x1011, %ebx\n\tint $0x80\n\tmovl %eax, " R3_AT(R3_PRCTL) "\n\t"
    // Registers the call does not return in survive it.
    "movl $0x11111111, %esi\n\tmovl $0x22222222, %edi\n\tmovl $0x33333333, %ebp\n\t"
    "movl $17, %eax\n\tint $0x80\n\t"
    "movl %esi, " R3_AT(R3_SI) "\n\tmovl %edi, " R3_AT(R3_DI) "\n\tmovl %ebp, " R3_AT(R3_BP) "\n\t"
    // The privilege the blob runs at, and its stack.
    "xorl %eax, %eax\n\tmovw %cs, %ax\n\tmovl %eax, " R3_AT(R3_CS) "\n\t"
    "pushl $0x5a\n\tmovl %esp, " R3_AT(R3_SP) "\n\tpopl %eax\n\t"
    // SYSENTER through the entry routine: ecx and edx come back as they
    // were (the landing pad restores them), the stack is balanced.
    "movl $" R3_STR(R3_VDSO + R3_VSYSCALL) ", %edi\n\t"
    "movl $0x44444444, %ecx\n\tmovl $0x55555555, %edx\n\t"
    "movl $17, %eax\n\tcall *%edi\n\tmovl %eax, " R3_AT(R3_SE_ENOSYS) "\n\t"
    "movl %ecx, " R3_AT(R3_SE_CX) "\n\tmovl %edx, " R3_AT(R3_SE_DX) "\n\t"
    "movl $13, %eax\n\tmovl $" R3_AT(R3_SE_TIME_STORED) ", %ebx\n\tcall *%edi\n\t"
    "movl %eax, " R3_AT(R3_SE_TIME) "\n\t"
    "movl %esp, " R3_AT(R3_SE_SP) "\n\t"
    "movl $0x600dcafe, " R3_AT(R3_DONE) "\n"
    // Sleep in a loop: nanosleep of the timespec in the data page.
    "1:\tincl " R3_AT(R3_LOOPS) "\n\t"
    "movl $162, %eax\n\tmovl $" R3_AT(R3_TS) ", %ebx\n\txorl %ecx, %ecx\n\tint $0x80\n\t"
    "movl %eax, " R3_AT(R3_SLEEP) "\n\t"
    "jmp 1b\n"
    "ring3_blob_end:\n"
    ".popsection\n");

extern "C" const unsigned char ring3_blob_start[], ring3_blob_end[];

// The vDSO's entry routine as the SYSENTER convention has it: save ecx,
// edx and ebp, hand the user stack pointer over in ebp, SYSENTER; the
// kernel returns to the landing pad, two bytes after an int 0x80 that a
// restarted call backs up to.
namespace {
const unsigned char vsyscall_code[] = {
	0x51,             // push %ecx
	0x52,             // push %edx
	0x55,             // push %ebp
	0x89, 0xe5,       // mov %esp, %ebp
	0x0f, 0x34,       // sysenter
	0xcd, 0x80,       // int $0x80
	0x5d,             // landing pad: pop %ebp
	0x5a,             // pop %edx
	0x59,             // pop %ecx
	0xc3,             // ret
};
static_assert(R3_VSYSCALL + 9 == VDSO_INT80_LANDING_PAD);
} // namespace


namespace {
using ktest_user::map_user_page;

int enter_user_mode(void *)
{
	start_thread(task_pt_regs(get_current()), R3_CODE, R3_STACK_TOP);
	// Returning lets the thread's first return go to user mode.
	return 0;
}

s32 slot(const unsigned char *data, unsigned off)
{
	s32 v;
	memcpy(&v, data + off, sizeof(v));
	return v;
}
} // namespace

KTEST(ring3, int80_system_calls_from_user_mode)
{
	auto *code = static_cast<unsigned char *>(map_user_page(R3_CODE));
	auto *data = static_cast<unsigned char *>(map_user_page(R3_DATA));
	void *stack = map_user_page(R3_STACK_TOP - PAGE_SIZE);
	auto *vdso = static_cast<unsigned char *>(map_user_page(R3_VDSO));
	KEXPECT_TRUE(code && data && stack && vdso);
	if (!code || !data || !stack || !vdso)
		return;
	memcpy(vdso + R3_VSYSCALL, vsyscall_code, sizeof(vsyscall_code));
	const size_t len = static_cast<size_t>(ring3_blob_end - ring3_blob_start);
	KEXPECT_LE(len, PAGE_SIZE);
	memcpy(code, ring3_blob_start, len);
	memset(data, 0xee, R3_SLOTS_END);
	memset(data + R3_LOOPS, 0, 8);
	const s32 ts[2] = {0, 2000000}; // 2 ms
	memcpy(data + R3_TS, ts, sizeof(ts));

	// The thread runs on the kernel's address space: its vDSO is the page
	// filled in here.
	init_mm.context.vdso = R3_VDSO;
	const time64_t before = ktime_get_real_seconds();
	KEXPECT_GT(user_mode_thread(enter_user_mode, nullptr, 0), 0);

	// Bounded wait: the blob's calls are done and it has slept a few times.
	for (int i = 0; i < 500; i++) {
		if (static_cast<u32>(slot(data, R3_DONE)) == 0x600dcafeU && slot(data, R3_LOOPS) >= 3)
			break;
		msleep(10);
	}
	const time64_t after = ktime_get_real_seconds();
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_DONE)), 0x600dcafeU);
	KEXPECT_GE(slot(data, R3_LOOPS), 3);

	KEXPECT_EQ(slot(data, R3_ENOSYS), -38);
	KEXPECT_EQ(slot(data, R3_OUT_OF_RANGE), -38);
	KEXPECT_GE(slot(data, R3_TIME), static_cast<s32>(before));
	KEXPECT_LE(slot(data, R3_TIME), static_cast<s32>(after));
	KEXPECT_EQ(slot(data, R3_TIME_STORED), slot(data, R3_TIME_PTR));
	KEXPECT_GE(slot(data, R3_TIME_PTR), slot(data, R3_TIME));
	KEXPECT_EQ(slot(data, R3_GTOD), 0);
	KEXPECT_GE(slot(data, R3_TV), slot(data, R3_TIME));
	KEXPECT_LE(slot(data, R3_TV), static_cast<s32>(after));
	KEXPECT_LT(slot(data, R3_TV + 4), 1000000);
	KEXPECT_EQ(slot(data, R3_PRCTL), 1);
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_SI)), 0x11111111U);
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_DI)), 0x22222222U);
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_BP)), 0x33333333U);
	KEXPECT_EQ(slot(data, R3_CS), static_cast<s32>(__USER_CS));
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_SP)), static_cast<u32>(R3_STACK_TOP - 4));
	KEXPECT_EQ(slot(data, R3_SLEEP), 0);

	KEXPECT_EQ(slot(data, R3_SE_ENOSYS), -38);
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_SE_CX)), 0x44444444U);
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_SE_DX)), 0x55555555U);
	KEXPECT_EQ(slot(data, R3_SE_TIME), slot(data, R3_SE_TIME_STORED));
	KEXPECT_GE(slot(data, R3_SE_TIME), slot(data, R3_TIME));
	KEXPECT_LE(slot(data, R3_SE_TIME), static_cast<s32>(after));
	KEXPECT_EQ(static_cast<u32>(slot(data, R3_SE_SP)), static_cast<u32>(R3_STACK_TOP));
}

// The entry area: the SYSENTER entry finds the running task's stack top
// 0x200c bytes above the entry stack's top, in the same segment the
// processor uses.
KTEST(ring3, entry_area_places_the_segment_above_the_entry_stack)
{
	const unsigned long area = get_cpu_entry_area_address(0);
	KEXPECT_NE(area, 0UL);
	const unsigned long top = cpu_entry_stack_top(0);
	KEXPECT_EQ(top, area + 0x3000);
	KEXPECT_EQ(per_cpu(cpu_tss_rw, 0).x86_tss.sp0, top);
	u64 sysenter_sp = 0;
	KEXPECT_EQ(rdmsrl_safe(0x175, &sysenter_sp), 0);
	KEXPECT_EQ(sysenter_sp, static_cast<u64>(top));
	const struct tss_struct *alias = cpu_entry_area_tss(0);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(&alias->x86_tss.sp1), top + 0x200c);
	KEXPECT_EQ(*reinterpret_cast<const volatile u32 *>(top + 0x200c), per_cpu(cpu_tss_rw, 0).x86_tss.sp1);
	// The processor runs on the area's view of its descriptor table.
	struct __attribute__((packed)) {
		u16 limit;
		u32 base;
	} gdtr;
	asm volatile("sgdt %0" : "=m"(gdtr));
	KEXPECT_EQ(gdtr.base, static_cast<u32>(area));
	KEXPECT_EQ(gdtr.limit, 255U);
	KEXPECT_EQ(reinterpret_cast<u64 *>(area)[GDT_ENTRY_TSS], get_cpu_gdt_rw(0)[GDT_ENTRY_TSS]);
	// The segment's descriptor names the area's view of the processor's copy.
	const u64 d = get_cpu_gdt_rw(0)[GDT_ENTRY_TSS];
	KEXPECT_EQ(static_cast<u32>(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000)),
		   reinterpret_cast<u32>(alias));
}
