// Processor registers and identification instructions.
#pragma once

#include <kavro/cpu.h>
#include <kavro/types.h>
#include <x86/topology.h>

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

// Loads debug register n (0-3 addresses; any other n: DR7).
inline void write_dr(int n, unsigned long v)
{
	switch (n) {
	case 0: asm volatile("mov %0, %%db0" : : "r"(v)); break;
	case 1: asm volatile("mov %0, %%db1" : : "r"(v)); break;
	case 2: asm volatile("mov %0, %%db2" : : "r"(v)); break;
	case 3: asm volatile("mov %0, %%db3" : : "r"(v)); break;
	default: asm volatile("mov %0, %%db7" : : "r"(v)); break;
	}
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

// struct cpuinfo_topology, the topology part of the record, is in <x86/topology.h>.

// The identification record of a processor: who made it, which model it
// is and what it can do. Family, vendor, model and the reserved byte form
// one 32-bit key.
struct x86_cpu_info {
	u8 model;
	u8 family;
	u8 vendor;
	u8 key_reserved;
	u8 stepping;
	u32 vmx_words[5];
	u8 virt_bits;
	u8 phys_bits;
	u32 max_extended_leaf;
	int cpuid_level; // highest basic leaf, -1 without CPUID
	u32 capability[24];
	char vendor_id[16];
	char model_name[64];
	struct cpuinfo_topology topology;
	u32 cache_size;           // KB
	int cache_alignment;      // bytes
	u32 cache_max_rmid;
	u32 cache_occ_scale;
	u32 cache_mbm_width_offset;
	u32 power_flags;          // CPUID 0x80000007 EDX
	unsigned long loops_per_jiffy; // delay-loop calibration, 0 until calibrated
	u64 ppin;
	u16 clflush_size;
	u16 cpu_cores;
	u16 logical_cpu;
	u8 smt_siblings_online;
	u32 microcode;
	u8 cache_address_bits;
	unsigned int filled : 1;
};

extern struct x86_cpu_info boot_cpu_data;
// The identification record of each processor.
extern struct x86_cpu_info cpu_info[NR_CPUS];
#define cpu_data(cpu) cpu_info[cpu]
