// Processor security set-up on the processor QEMU models: pinned control
// register bits, the descriptor tables and task-state segment of the boot
// processor, and the mitigation choices as the reports show them.
#include <kavro/dump_stack.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>
#include <x86/cr-pinning.h>
#include <x86/desc.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/speculation-ctrl.h>

namespace {
unsigned long read_cr0_now()
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}

u16 task_register()
{
	u16 tr;
	asm volatile("str %0" : "=r"(tr));
	return tr;
}

u32 segment_limit(u32 selector)
{
	u32 limit = 0xdeadbeef;
	asm volatile("lsl %1, %0" : "+r"(limit) : "r"(selector));
	return limit;
}

unsigned long read_dr7()
{
	unsigned long v;
	asm volatile("movl %%db7, %0" : "=r"(v));
	return v;
}

bool has_word(const char *text, const char *word) { return strstr(text, word) != nullptr; }

// A report page.
alignas(4096) char report_buf[4096]; // show routines write into a page
} // namespace

KTEST(cr_pinning, on_after_start_up)
{
	KEXPECT_TRUE(static_key_enabled(&cr_pin_switch));
	KEXPECT_EQ(cr4_pin_values, cr4_read_shadow() & cr4_pinned_mask);
	KEXPECT_EQ(cpuid_access_read_cr4() & cr4_pinned_mask, cr4_pin_values);
	if (boot_cpu_has(X86_FEATURE_SMEP))
		KEXPECT_TRUE(cr4_pin_values & X86_CR4_SMEP);
}

KTEST(cr_pinning, cleared_bit_comes_back)
{
	if (!boot_cpu_has(X86_FEATURE_SMEP))
		return;
	const unsigned long flags = arch_local_irq_save();
	// The shadow keeps what was asked for; the register keeps SMEP.
	cr4_update_irqsoff(0, X86_CR4_SMEP);
	KEXPECT_FALSE(cr4_read_shadow() & X86_CR4_SMEP);
	KEXPECT_TRUE(cpuid_access_read_cr4() & X86_CR4_SMEP);
	// A direct write without it fares no better (warned once only).
	native_write_cr4(cpuid_access_read_cr4() & ~X86_CR4_SMEP);
	KEXPECT_TRUE(cpuid_access_read_cr4() & X86_CR4_SMEP);
	cr4_update_irqsoff(X86_CR4_SMEP, 0);
	KEXPECT_TRUE(cr4_read_shadow() & X86_CR4_SMEP);
	arch_local_irq_restore(flags);
}

KTEST(cr_pinning, write_protect_comes_back)
{
	const unsigned long flags = arch_local_irq_save();
	native_write_cr0(read_cr0_now() & ~X86_CR0_WP);
	KEXPECT_TRUE(read_cr0_now() & X86_CR0_WP);
	arch_local_irq_restore(flags);
}

KTEST(cr_pinning, nothing_pinned_before_capture)
{
	if (!boot_cpu_has(X86_FEATURE_SMEP))
		return;
	const unsigned long flags = arch_local_irq_save();
	static_key_disable(&cr_pin_switch);
	const unsigned long cr4 = cpuid_access_read_cr4();
	native_write_cr4(cr4 & ~(X86_CR4_SMEP | X86_CR4_SMAP));
	KEXPECT_FALSE(cpuid_access_read_cr4() & (X86_CR4_SMEP | X86_CR4_SMAP));
	native_write_cr4(cr4);
	static_key_enable(&cr_pin_switch);
	arch_local_irq_restore(flags);
	KEXPECT_EQ(cpuid_access_read_cr4(), cr4);
}

KTEST(cpu_desc, boot_processor_tables)
{
	const struct tss_struct *tss = per_cpu_ptr(&cpu_tss_rw, 0);
	KEXPECT_EQ(task_register(), __KERNEL_TSS);
	KEXPECT_EQ(tss->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_INVALID);
	KEXPECT_EQ(IO_BITMAP_OFFSET_INVALID, 0x407cu);
	KEXPECT_EQ(offsetof(struct tss_struct, io_bitmap.bitmap), IO_BITMAP_OFFSET_VALID_MAP);
	KEXPECT_EQ(offsetof(struct tss_struct, io_bitmap.mapall), IO_BITMAP_OFFSET_VALID_ALL);
	KEXPECT_EQ(tss->io_bitmap.bitmap[0], ~0UL);
	KEXPECT_EQ(tss->io_bitmap.bitmap[IO_BITMAP_LONGS], ~0UL);
	KEXPECT_EQ(tss->io_bitmap.mapall[0], 0UL);
	KEXPECT_EQ(tss->io_bitmap.mapall[IO_BITMAP_LONGS], ~0UL);
	KEXPECT_EQ(tss->x86_tss.sp0, cpu_entry_stack_top(0));
	KEXPECT_EQ(tss->x86_tss.ss0, __KERNEL_DS);
	// The task-state segment's descriptor: busy 32-bit TSS after ltr, at
	// the entry area's view of the processor's copy.
	const u64 d = get_cpu_gdt_rw(0)[GDT_ENTRY_TSS];
	KEXPECT_EQ((d >> 40) & 0xff, 0x8bu);
	KEXPECT_EQ(static_cast<u32>(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000)),
		   reinterpret_cast<u32>(cpu_entry_area_tss(0)));
	KEXPECT_EQ(segment_limit(__KERNEL_TSS), __KERNEL_TSS_LIMIT);
	// User space reads the processor number from this segment's limit.
	KEXPECT_EQ(segment_limit(__CPUNUMBER_SEG), 0u);
	if (boot_cpu_has(X86_FEATURE_RDTSCP)) {
		u64 aux = ~0ULL;
		KEXPECT_EQ(rdmsrl_safe(0xc0000103, &aux), 0);
		KEXPECT_EQ(aux, 0ULL);
	}
	KEXPECT_EQ(read_dr7(), 0x400UL);
	if (boot_cpu_has(X86_FEATURE_SEP)) {
		u64 cs = 0, sp = 0;
		KEXPECT_EQ(rdmsrl_safe(0x174, &cs), 0);
		KEXPECT_EQ(rdmsrl_safe(0x175, &sp), 0);
		KEXPECT_EQ(cs, static_cast<u64>(__KERNEL_CS));
		KEXPECT_EQ(sp, static_cast<u64>(cpu_entry_stack_top(0)));
		KEXPECT_EQ(tss->x86_tss.ss1, __KERNEL_CS);
	}
	// VME, PVI, TSD and DE are off.
	KEXPECT_EQ(cpuid_access_read_cr4() & 0xf, 0UL);
}

KTEST(mitigations, reports_follow_the_choice)
{
	char *const buf = report_buf;
	const bool off = cpu_mitigations_off();
	for (const cpu_vuln_file &f : cpu_vuln_files) {
		const ssize_t n = f.show(nullptr, nullptr, buf);
		KEXPECT_GT(n, 0);
		KEXPECT_EQ(buf[n - 1], '\n');
		// With mitigations off nothing claims protection, except the free
		// PTE inversion against L1TF.
		if (off && strcmp(f.name, "l1tf") && strcmp(f.name, "itlb_multihit") && has_word(buf, "Mitigation"))
			ktest_fail(__kt, __FILE__, __LINE__, "%s: %s", f.name, buf);
	}
	KEXPECT_TRUE(boot_cpu_has_bug(X86_BUG_SPECTRE_V2));
	cpu_show_spectre_v2(nullptr, nullptr, buf);
	if (off) {
		KEXPECT_EQ(spectre_v2_mode, SPECTRE_V2_NONE);
		KEXPECT_TRUE(!strncmp(buf, "Vulnerable", 10));
		KEXPECT_FALSE(boot_cpu_has(X86_FEATURE(11, 12)));
	} else {
		KEXPECT_EQ(spectre_v2_mode, SPECTRE_V2_RETPOLINE);
		KEXPECT_TRUE(!strncmp(buf, "Mitigation: Retpolines", 22));
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE(11, 12)));
	}
}

KTEST(cr_pinning, secondary_start_forces_pinned_bits)
{
	if (!boot_cpu_has(X86_FEATURE_SMEP))
		return;
	const unsigned long flags = arch_local_irq_save();
	const unsigned long cr4 = cpuid_access_read_cr4();
	// A processor arriving without SMEP gets it from the pinned values.
	static_key_disable(&cr_pin_switch);
	native_write_cr4(cr4 & ~X86_CR4_SMEP);
	static_key_enable(&cr_pin_switch);
	cr4_init();
	KEXPECT_TRUE(cpuid_access_read_cr4() & X86_CR4_SMEP);
	KEXPECT_EQ(cr4_read_shadow(), cpuid_access_read_cr4());
	arch_local_irq_restore(flags);
}
