// The one way processor identification reaches the hardware: CPUID, the
// EFLAGS toggle test, RDRAND and CR4. On the processor these are the
// instructions; in host tests they serve recorded processor tables.
// Model-specific registers go through <x86/msr.h>, which has its own host
// model.
#pragma once

#include <kavro/types.h>

// CPUID with a sub-leaf; leaves the processor lacks answer as it answers them.
void cpuid_access(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
// Whether every EFLAGS bit in mask can be toggled (the bit is restored).
bool cpuid_access_flags_toggle(u32 mask);
// One RDRAND attempt: true with a value when the processor delivered one.
bool cpuid_access_rdrand(unsigned long *v);
// Whether EFLAGS.AC is set on this processor now.
bool cpuid_access_eflags_ac();
unsigned long cpuid_access_read_cr4();
void cpuid_access_write_cr4(unsigned long v);
