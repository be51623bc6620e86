// Host model of the CR4 shadow the vulnerability reports read: the model
// processor's CR4 itself.
#include <x86/cpuid_access.h>
#include <x86/cr-pinning.h>

unsigned long cr4_read_shadow() { return cpuid_access_read_cr4(); }
