// Services vector allocation calls before their own subsystems provide
// them.
#include <kavro/compiler.h>
#include <kavro/smp.h>
#include <x86/irq.h>
#include <x86/vector.h>

// Stand-in until the I/O-APIC code exists: no line is routed through one.
__weak bool irq_is_ioapic_routed(unsigned int) { return false; }
// Stand-in until timers run with interrupts on during start-up: the cleanup runs at once on this processor;
// an old vector still pending stays queued for the next cleanup.
__weak void vector_cleanup_arm(unsigned int cpu)
{
	static bool running;
	if (cpu != smp_processor_id() || running)
		return;
	running = true;
	vector_cleanup_callback(cpu);
	running = false;
}
