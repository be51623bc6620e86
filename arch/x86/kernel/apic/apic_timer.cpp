// The local APIC timer: each processor's clock-event device, calibrated at
// start-up against the tick, the TSC and the ACPI PM timer.
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/jiffies.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/io.h>
#include <x86/irq.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/tsc.h>

#define apic_printk(level, fmt, ...)                         \
	do {                                                 \
		if (apic_verbosity >= (level))               \
			printk(KERN_INFO fmt, ##__VA_ARGS__); \
	} while (0)

namespace {
constexpr int APIC_VERBOSE = 1;
constexpr unsigned APIC_DIVISOR = 16;
constexpr unsigned LAPIC_CAL_LOOPS = HZ / 10;
constexpr unsigned long PMTMR_TICKS_PER_SEC = 3579545;
constexpr unsigned long PMTMR_EXPECTED_RATE = (PMTMR_TICKS_PER_SEC * 100) / 1000; // 100 ms
constexpr unsigned long ACPI_PM_OVRRUN = 1UL << 24;
constexpr unsigned long TSC_DIVISOR = 8;

int lapic_next_event(unsigned long delta, struct clockevent_device *)
{
	apic_write(APIC_TMICT, static_cast<u32>(delta));
	return 0;
}

int lapic_next_deadline(unsigned long delta, struct clockevent_device *)
{
	asm volatile("mfence; lfence" ::: "memory");
	wrmsrl(MSR_IA32_TSC_DEADLINE, rdtsc() + static_cast<u64>(delta) * TSC_DIVISOR);
	return 0;
}

void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	u32 lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!lapic_is_integrated())
		lvtt_value |= 0x80000;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		asm volatile("mfence" ::: "memory");
		return;
	}
	apic_write(APIC_TDCR, (apic_read(APIC_TDCR) & ~0xfu) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

bool clockevent_is_dummy(struct clockevent_device *evt) { return evt->features & FEAT_DUMMY; }

int lapic_timer_shutdown(struct clockevent_device *evt)
{
	if (clockevent_is_dummy(evt))
		return 0;
	u32 v = apic_read(APIC_LVTT);
	v |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
	apic_write(APIC_LVTT, v);
	// Masking alone does not stop every timer: zero the count too.
	if (v & APIC_LVT_TIMER_TSCDEADLINE)
		wrmsrl(MSR_IA32_TSC_DEADLINE, 0);
	else
		apic_write(APIC_TMICT, 0);
	return 0;
}

int lapic_timer_set_periodic_oneshot(struct clockevent_device *evt, bool oneshot)
{
	if (clockevent_is_dummy(evt))
		return 0;
	__setup_APIC_LVTT(lapic_timer_period, oneshot, 1);
	return 0;
}
int lapic_timer_set_periodic(struct clockevent_device *evt) { return lapic_timer_set_periodic_oneshot(evt, false); }
int lapic_timer_set_oneshot(struct clockevent_device *evt) { return lapic_timer_set_periodic_oneshot(evt, true); }

void lapic_timer_broadcast(const struct cpumask *mask) { apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR); }

constinit struct clockevent_device lapic_clockevent = {
	.event_handler = nullptr,
	.set_next_event = lapic_next_event,
	.shift = 32,
	.features = FEAT_PERIODIC | FEAT_ONESHOT | FEAT_C3STOP | FEAT_DUMMY,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_oneshot_stopped = lapic_timer_shutdown,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};

struct clockevent_device lapic_events_dev[NR_CPUS];

unsigned possible_cpu_count()
{
	unsigned n = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		n += cpu_possible(cpu);
	return n;
}
struct cpumask lapic_cpu_masks[NR_CPUS];

// Calibration samples.
struct calibration {
	int loops;
	long t1, t2;
	unsigned long tsc1, tsc2, pm1, pm2, j1, j2;
};
constinit calibration cal = {-1, 0, 0, 0, 0, 0, 0, 0, 0};

void lapic_cal_handler(struct clockevent_device *)
{
	const unsigned long long tsc = boot_cpu_has(X86_FEATURE_TSC) ? rdtsc() : 0;
	const long tapic = static_cast<long>(apic_read(APIC_TMCCT));
	const unsigned long pm = acpi_pm_read_early();

	switch (cal.loops++) {
	case 0:
		cal.t1 = tapic;
		cal.tsc1 = static_cast<unsigned long>(tsc);
		cal.pm1 = pm;
		cal.j1 = jiffies;
		break;
	case LAPIC_CAL_LOOPS:
		cal.t2 = tapic;
		cal.tsc2 = static_cast<unsigned long>(tsc);
		if (pm < cal.pm1)
			cal.pm2 = pm + ACPI_PM_OVRRUN;
		else
			cal.pm2 = pm;
		cal.j2 = jiffies;
		break;
	}
}

void lapic_init_clockevent()
{
	if (!lapic_timer_period)
		return;
	lapic_clockevent.mult = static_cast<u32>(div_u64(static_cast<u64>(lapic_timer_period / APIC_DIVISOR) << 32,
							 10000000));
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7fffffff, &lapic_clockevent);
	lapic_clockevent.max_ticks = 0x7fffffff;
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xf, &lapic_clockevent);
	lapic_clockevent.min_ticks = 0xf;
}

void setup_APIC_timer()
{
	const unsigned cpu = smp_processor_id();
	struct clockevent_device *levt = &lapic_events_dev[cpu];

	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~FEAT_C3STOP;
		lapic_clockevent.rating = 150;
	}
	*levt = lapic_clockevent;
	lapic_cpu_masks[cpu] = {};
	cpumask_set_cpu(cpu, &lapic_cpu_masks[cpu]);
	levt->cpumask = &lapic_cpu_masks[cpu];
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		levt->name = "lapic-deadline";
		levt->features &= ~(FEAT_PERIODIC | FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / TSC_DIVISOR), 0xf, ~0UL);
	} else {
		clockevents_register_device(levt);
	}
}
} // namespace

bool calibrate_by_pmtimer(unsigned int deltapm, long *delta, long *deltatsc)
{
	const u32 pm_100ms = static_cast<u32>(PMTMR_EXPECTED_RATE);
	const u32 pm_thresh = pm_100ms / 100;

	apic_printk(APIC_VERBOSE, "... PM-Timer delta = %u\n", deltapm);
	if (!deltapm)
		return false;
	if (deltapm > pm_100ms - pm_thresh && deltapm < pm_100ms + pm_thresh) {
		apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		return true;
	}
	// Milliseconds of the PM delta: multiplier for 3579545 Hz at shift 22.
	const u64 mult = (static_cast<u64>(1000000000) << 22) / PMTMR_TICKS_PER_SEC;
	const long ms = static_cast<long>(div_u64((static_cast<u64>(deltapm) * mult) >> 22, 1000000));
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", ms);
	const u64 res = div_u64(static_cast<u64>(*delta) * pm_100ms, deltapm);
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", static_cast<unsigned long>(res), *delta);
	*delta = static_cast<long>(res);
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		const u64 tres = div_u64(static_cast<u64>(*deltatsc) * pm_100ms, deltapm);
		apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n",
			    static_cast<unsigned long>(tres), *deltatsc);
		*deltatsc = static_cast<long>(tres);
	}
	return true;
}

// Waits one tick period (10 ms) on PIT channel 2, gated through port 0x61.
void pit_wait_one_tick()
{
	constexpr unsigned PIT_TICK_RATE = 1193182;
	constexpr unsigned latch = (PIT_TICK_RATE + HZ / 2) / HZ;
	outb(static_cast<u8>((inb(0x61) & ~0x02) | 0x01), 0x61);
	outb(0xb0, 0x43); // channel 2, low then high byte, mode 0
	outb(latch & 0xff, 0x42);
	outb(latch >> 8, 0x42);
	while (!(inb(0x61) & 0x20))
		asm volatile("pause" ::: "memory");
}

unsigned int lapic_timer_period;
int disable_apic_timer;
int local_apic_timer_c2_ok;

struct clockevent_device *this_cpu_lapic_clockevent() { return &lapic_events_dev[smp_processor_id()]; }

int calibrate_apic_timer()
{
	struct clockevent_device *levt = this_cpu_lapic_clockevent();

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return 0;
	if (lapic_timer_period) {
		lapic_init_clockevent();
		apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n", lapic_timer_period);
		lapic_clockevent.features &= ~FEAT_DUMMY;
		return 0;
	}
	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts. Calibrating APIC timer ...\n");

	asm volatile("cli" ::: "memory");
	__setup_APIC_LVTT(0xffffffff, 0, 0);
	u64 tsc_start = 0, tsc_perj = 0;
	if (tsc_khz) {
		tsc_start = rdtsc();
		tsc_perj = div_u64(static_cast<u64>(tsc_khz) * 1000, HZ);
	}
	cal.loops = 0;
	asm volatile("sti" ::: "memory");

	while (cal.loops <= static_cast<int>(LAPIC_CAL_LOOPS)) {
		// Wait one tick.
		if (tsc_khz) {
			while (rdtsc() - tsc_start < tsc_perj)
				asm volatile("pause" ::: "memory");
			tsc_start += tsc_perj;
		} else {
			// No tick runs yet: the PIT counts one tick period itself.
			pit_wait_one_tick();
		}
		asm volatile("cli" ::: "memory");
		lapic_cal_handler(nullptr);
		asm volatile("sti" ::: "memory");
	}

	asm volatile("cli" ::: "memory");
	long delta = cal.t1 - cal.t2;
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);
	long deltatsc = static_cast<long>(cal.tsc2 - cal.tsc1);
	const bool pm_referenced =
		calibrate_by_pmtimer(static_cast<unsigned>(cal.pm2 - cal.pm1), &delta, &deltatsc);

	lapic_timer_period = static_cast<unsigned>((delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS);
	lapic_init_clockevent();

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %u\n", lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", lapic_timer_period);
	if (boot_cpu_has(X86_FEATURE_TSC))
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n", (deltatsc / LAPIC_CAL_LOOPS) / (1000000 / HZ),
			    (deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ));
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n",
		    static_cast<unsigned>(lapic_timer_period / (1000000 / HZ)),
		    static_cast<unsigned>(lapic_timer_period % (1000000 / HZ)));

	if (lapic_timer_period < (1000000 / HZ)) {
		asm volatile("sti" ::: "memory");
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~FEAT_DUMMY;
	lapic_clockevent.features &= ~FEAT_DUMMY;

	if (!pm_referenced && global_clock_event_device()) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		*levt = lapic_clockevent;
		levt->event_handler = lapic_cal_handler;
		lapic_timer_set_periodic(levt);
		cal.loops = -1;
		asm volatile("sti" ::: "memory");
		while (cal.loops <= static_cast<int>(LAPIC_CAL_LOOPS))
			asm volatile("pause" ::: "memory");
		asm volatile("cli" ::: "memory");
		lapic_timer_shutdown(levt);
		levt->event_handler = nullptr;
		const unsigned long jif_delta = cal.j2 - cal.j1;
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", jif_delta);
		if (jif_delta >= LAPIC_CAL_LOOPS - 2 && jif_delta <= LAPIC_CAL_LOOPS + 2)
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			levt->features |= FEAT_DUMMY;
		if (levt->features & FEAT_DUMMY)
			lapic_clockevent.features |= FEAT_DUMMY;
	}
	asm volatile("sti" ::: "memory");

	if (levt->features & FEAT_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

void setup_boot_APIC_clock()
{
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		if (possible_cpu_count() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}
	if (calibrate_apic_timer()) {
		if (possible_cpu_count() > 1)
			setup_APIC_timer();
		return;
	}
	lapic_clockevent.features &= ~FEAT_DUMMY;
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

void setup_secondary_APIC_clock()
{
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

namespace {
// Runs on each processor: its deadline device follows the refined TSC
// frequency.
void __lapic_update_tsc_freq(void *)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	clockevents_update_freq(this_cpu_lapic_clockevent(), tsc_khz * (1000 / TSC_DIVISOR));
}
} // namespace

void lapic_update_tsc_freq() { on_each_cpu(__lapic_update_tsc_freq, nullptr, 0); }

bool apic_needs_pit()
{
	if (!tsc_khz || !cpu_khz)
		return true;
	if (!boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		return true;
	if (apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return true;
	if (!boot_cpu_has(X86_FEATURE_ARAT))
		return true;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return false;
	if (disable_apic_timer)
		return true;
	return lapic_timer_period == 0;
}

void __sysvec_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old = set_irq_regs(regs);
	struct clockevent_device *evt = this_cpu_lapic_clockevent();

	apic_eoi();
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", static_cast<int>(smp_processor_id()));
		lapic_timer_shutdown(evt);
	} else {
		inc_irq_stat(local_timer_count);
		evt->event_handler(evt);
	}
	set_irq_regs(old);
}
