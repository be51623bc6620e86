// The instructions behind processor identification: CPUID, the EFLAGS
// toggle test, RDRAND and CR4.
#include <x86/cpuid_access.h>
#include <x86/processor.h>

void cpuid_access(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = leaf;
	*ecx = subleaf;
	native_cpuid(eax, ebx, ecx, edx);
}

bool cpuid_access_flags_toggle(u32 mask)
{
	u32 f1, f2;
	asm volatile("pushfl\n\t"
		     "pushfl\n\t"
		     "popl %0\n\t"
		     "movl %0, %1\n\t"
		     "xorl %2, %0\n\t"
		     "pushl %0\n\t"
		     "popfl\n\t"
		     "pushfl\n\t"
		     "popl %0\n\t"
		     "popfl\n\t"
		     : "=&r"(f1), "=&r"(f2)
		     : "ir"(mask));
	return (f1 ^ f2) & mask;
}

bool cpuid_access_rdrand(unsigned long *v)
{
	bool ok;
	asm volatile(".byte 0x0f, 0xc7, 0xf0\n\t" // rdrand %eax
		     "setc %1"
		     : "=a"(*v), "=qm"(ok));
	return ok;
}

bool cpuid_access_eflags_ac() { return native_save_fl() & 0x40000; }
unsigned long cpuid_access_read_cr4() { return read_cr4(); }
void cpuid_access_write_cr4(unsigned long v) { write_cr4(v); }
