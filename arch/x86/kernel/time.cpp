// The PC's timer set-up at start-up: the PIT serves as clocksource and
// tick device until the interrupt mode and the local APIC timer are set up
// once interrupts are on.
#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/timekeeping.h>
#include <x86/apic.h>
#include <x86/irq.h>
#include <x86/x86_init.h>

struct clockevent_device *global_clock_event;

struct clockevent_device *global_clock_event_device() { return global_clock_event; }

void time_init(void)
{
	clocksource_i8253_init();
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
	late_time_init = x86_late_time_init;
}
