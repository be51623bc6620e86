// Processor registers and identification instructions.
#pragma once

#include <kavro/cpu.h>
#include <kavro/types.h>

inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx) : "memory");
}
inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = 0;
	native_cpuid(eax, ebx, ecx, edx);
}

inline unsigned long read_cr0()
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}
inline unsigned long read_cr2()
{
	unsigned long v;
	asm volatile("mov %%cr2, %0" : "=r"(v));
	return v;
}
inline unsigned long read_cr3()
{
	unsigned long v;
	asm volatile("mov %%cr3, %0" : "=r"(v));
	return v;
}
inline void write_cr3(unsigned long v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline unsigned long read_cr4()
{
	unsigned long v;
	asm volatile("mov %%cr4, %0" : "=r"(v));
	return v;
}
inline void write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

inline unsigned long native_save_fl()
{
	unsigned long flags;
	asm volatile("pushfl; popl %0" : "=rm"(flags) : : "memory");
	return flags;
}
inline void local_irq_disable() { asm volatile("cli" ::: "memory"); }
inline void local_irq_enable() { asm volatile("sti" ::: "memory"); }
inline bool irqs_disabled() { return !(native_save_fl() & 0x200); }
inline void native_halt() { asm volatile("hlt" ::: "memory"); }

[[noreturn]] inline void halt_forever()
{
	for (;;)
		asm volatile("cli; hlt" ::: "memory");
}

// What the 32-bit entry learns about the boot processor before anything
// else runs. Full identification fills the rest later.
struct x86_cpu_info {
	u8 x86;          // family
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	int cpuid_level; // highest standard leaf, -1 without CPUID
	u32 x86_capability[24];
	char x86_vendor_id[16];
	unsigned long loops_per_jiffy; // delay-loop calibration, 0 until calibrated
};

extern struct x86_cpu_info boot_cpu_data;
// The identification record of each processor.
extern struct x86_cpu_info cpu_info[NR_CPUS];
#define cpu_data(cpu) cpu_info[cpu]
