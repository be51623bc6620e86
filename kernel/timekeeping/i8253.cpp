// The 8253/8254 programmable interval timer: channel 0 as clocksource
// (combined with jiffies) and as clock event device.
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/cpu.h>
#include <kavro/jiffies.h>
#include <kavro/spinlock.h>
#include <x86/io.h>
#include <x86/legacy_pc.h>

#include "tk_internal.h"

namespace {
constexpr u16 PIT_MODE = 0x43;
constexpr u16 PIT_CH0 = 0x40;

DEFINE_SPINLOCK(i8253_lock);
int old_count;
u32 old_jifs;

void outb_pit(u8 v, u16 port)
{
	outb(v, port);
	native_io_delay();
}

u64 i8253_read(struct clocksource *cs)
{
	unsigned long flags = _raw_spin_lock_irqsave(&i8253_lock);
	u32 jifs = static_cast<u32>(jiffies);

	// Latch channel 0 and read its count, low byte first.
	outb(0x00, PIT_MODE);
	int count = inb(PIT_CH0);
	count |= inb(PIT_CH0) << 8;

	// A count above the latch means the counter lost its reload value.
	if (count > static_cast<int>(PIT_LATCH)) {
		outb(0x34, PIT_MODE);
		outb(PIT_LATCH & 0xff, PIT_CH0);
		outb(PIT_LATCH >> 8, PIT_CH0);
		count = PIT_LATCH - 1;
	}
	// The count may be read before the tick's jiffies update: never step
	// back within one tick.
	if (count > old_count && jifs == old_jifs)
		count = old_count;
	old_count = count;
	old_jifs = jifs;
	_raw_spin_unlock_irqrestore(&i8253_lock, flags);

	count = static_cast<int>(PIT_LATCH - 1) - count;
	return static_cast<u32>(jifs * PIT_LATCH + static_cast<u32>(count));
}

int pit_shutdown(struct clockevent_device *evt)
{
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;
	clockevent_i8253_disable();
	return 0;
}

int pit_set_oneshot(struct clockevent_device *evt)
{
	unsigned long flags = _raw_spin_lock_irqsave(&i8253_lock);
	outb_pit(0x38, PIT_MODE);
	_raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}

int pit_set_periodic(struct clockevent_device *evt)
{
	unsigned long flags = _raw_spin_lock_irqsave(&i8253_lock);
	// Binary, mode 2, low and high byte.
	outb_pit(0x34, PIT_MODE);
	outb_pit(PIT_LATCH & 0xff, PIT_CH0);
	outb_pit(PIT_LATCH >> 8, PIT_CH0);
	_raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}

int pit_next_event(unsigned long delta, struct clockevent_device *evt)
{
	unsigned long flags = _raw_spin_lock_irqsave(&i8253_lock);
	outb_pit(delta & 0xff, PIT_CH0);
	outb_pit(static_cast<u8>(delta >> 8), PIT_CH0);
	_raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}
} // namespace

struct clocksource i8253_clocksource = {
	.read = i8253_read,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "pit",
	.rating = 110,
};

struct clockevent_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = FEAT_PERIODIC,
	.set_state_periodic = pit_set_periodic,
	.set_state_shutdown = pit_shutdown,
	.name = "pit",
	.rating = 0,
	.irq = 0,
};

int clocksource_i8253_init(void) { return clocksource_register_hz(&i8253_clocksource, PIT_TICK_RATE); }

void clockevent_i8253_disable(void)
{
	unsigned long flags = _raw_spin_lock_irqsave(&i8253_lock);
	// Writing the count as well stops emulations that ignore the mode
	// change alone.
	outb_pit(0x30, PIT_MODE);
	outb_pit(0, PIT_CH0);
	outb_pit(0, PIT_CH0);
	outb_pit(0x30, PIT_MODE);
	_raw_spin_unlock_irqrestore(&i8253_lock, flags);
}

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= FEAT_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	i8253_clockevent.cpumask = cpumask_of_cpu(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xf, 0x7fff);
}
