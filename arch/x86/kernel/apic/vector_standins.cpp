// Services vector allocation calls before their own subsystems provide
// them.
#include <kavro/compiler.h>
#include <kavro/smp.h>
#include <x86/irq.h>
#include <x86/vector.h>

// Stand-in until the I/O-APIC code exists: no line is routed through one.
__weak bool irq_is_ioapic_routed(unsigned int) { return false; }
