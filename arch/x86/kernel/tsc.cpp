// The time-stamp counter: frequency calibration at start-up (CPUID, model
// registers, the PIT), the per-processor cycles-to-nanoseconds records of
// the scheduler clock, and the reliability bookkeeping.
#define pr_fmt(fmt) "tsc: " fmt

#include <kavro/bug.h>
#include <kavro/clocksource.h>
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/cpufreq.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>
#include <x86/delay.h>
#include <x86/i8259.h>
#include <x86/io.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/tsc.h>
#include <x86/x86_init.h>

unsigned int tsc_khz;
unsigned int cpu_khz;
int tsc_marked_unstable;
bool tsc_sched_clock_key;
unsigned long tsc_early_value;

struct cyc2ns_latch cyc2ns_latches[NR_CPUS];

namespace {

constexpr unsigned int HZ_VALUE = 100;

constexpr int MAX_QUICK_PIT_MS = 50;
constexpr unsigned int MAX_QUICK_PIT_ITERATIONS = (MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000) / 256;
static_assert(MAX_QUICK_PIT_ITERATIONS == 233);

constexpr u32 MSR_IA32_PERF_STATUS = 0x198;
constexpr u32 MSR_PLATFORM_INFO = 0xce;
constexpr u32 MSR_FSB_FREQ = 0xcd;

} // namespace

u64 rdtsc()
{
#ifdef KAVRO_HOST_TEST
	return host_rdtsc();
#else
	u32 low, high;
	asm volatile("rdtsc" : "=a"(low), "=d"(high));
	return (static_cast<u64>(high) << 32) | low;
#endif
}

// RDTSCP where the processor has it, else LFENCE then RDTSC where LFENCE
// orders RDTSC, else plain RDTSC: processors without SSE2 have no LFENCE.
u64 rdtsc_ordered()
{
#ifdef KAVRO_HOST_TEST
	return rdtsc();
#else
	u32 low, high;
	if (boot_cpu_has(X86_FEATURE_RDTSCP)) {
		asm volatile("rdtscp" : "=a"(low), "=d"(high) : : "ecx", "memory");
	} else if (boot_cpu_has(X86_FEATURE_LFENCE_RDTSC)) {
		asm volatile("lfence; rdtsc" : "=a"(low), "=d"(high) : : "memory");
	} else {
		asm volatile("rdtsc" : "=a"(low), "=d"(high) : : "memory");
	}
	return (static_cast<u64>(high) << 32) | low;
#endif
}

// --- Conversion records ---

u64 mul_u64_u32_shr(u64 cycles, u32 mul, unsigned int shift)
{
	const u32 lo = static_cast<u32>(cycles);
	const u32 hi = static_cast<u32>(cycles >> 32);
	u64 ret = (static_cast<u64>(lo) * mul) >> shift;

	if (hi)
		ret += (static_cast<u64>(hi) * mul) << (32 - shift);
	return ret;
}

void cyc2ns_read_begin(struct cyc2ns_data *data)
{
	const struct cyc2ns_latch *l = &cyc2ns_latches[smp_processor_id()];
	u32 seq;

	do {
		seq = READ_ONCE(l->sequence);
		const struct cyc2ns_data *d = &l->data[seq & 1];
		data->multiplier = READ_ONCE(d->multiplier);
		data->shift = READ_ONCE(d->shift);
		data->offset_ns = READ_ONCE(d->offset_ns);
		barrier();
	} while (seq != READ_ONCE(l->sequence));
}

void cyc2ns_read_end() {}

u64 native_sched_clock_from_tsc(u64 cycles)
{
	struct cyc2ns_data data;

	cyc2ns_read_begin(&data);
	u64 ns = data.offset_ns + mul_u64_u32_shr(cycles, data.multiplier, data.shift);
	cyc2ns_read_end();
	return ns;
}

namespace {

void cyc2ns_write(struct cyc2ns_latch *l, const struct cyc2ns_data &d)
{
	WRITE_ONCE(l->sequence, l->sequence + 1);
	barrier();
	l->data[0] = d;
	barrier();
	WRITE_ONCE(l->sequence, l->sequence + 1);
	barrier();
	l->data[1] = d;
	barrier();
}

// The conversion in force on cpu, whichever processor asks.
u64 cyc2ns_of(int cpu, u64 cycles)
{
	const struct cyc2ns_latch *l = &cyc2ns_latches[cpu];
	u32 seq;
	u64 ns;

	do {
		seq = READ_ONCE(l->sequence);
		const struct cyc2ns_data *d = &l->data[seq & 1];
		ns = d->offset_ns + mul_u64_u32_shr(cycles, d->multiplier, d->shift);
		barrier();
	} while (seq != READ_ONCE(l->sequence));
	return ns;
}

} // namespace

void __set_cyc2ns_scale(unsigned long khz, int cpu, unsigned long long tsc_now)
{
	struct cyc2ns_data data;

	if (!khz)
		return;
	const u64 ns_now = cyc2ns_of(cpu, tsc_now);
	clocks_calc_mult_shift(&data.multiplier, &data.shift, static_cast<u32>(khz), 1000000, 0);
	// User-space performance pages hold at most a shift of 31.
	if (data.shift == 32) {
		data.shift = 31;
		data.multiplier >>= 1;
	}
	data.offset_ns = ns_now - mul_u64_u32_shr(tsc_now, data.multiplier, data.shift);
	const unsigned long flags = arch_local_irq_save();
	cyc2ns_write(&cyc2ns_latches[cpu], data);
	arch_local_irq_restore(flags);
}

// --- Calibration sources ---

unsigned long native_calibrate_tsc()
{
	u32 eax_denominator, ebx_numerator, ecx_hz, edx;
	unsigned int crystal_khz;

	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 0x15)
		return 0;
	cpuid_access(0x15, 0, &eax_denominator, &ebx_numerator, &ecx_hz, &edx);
	if (!ebx_numerator || !eax_denominator)
		return 0;

	if (ecx_hz >= 1000) {
		crystal_khz = ecx_hz / 1000;
	} else if (boot_cpu_data.family == 6 && boot_cpu_data.model == 0x5f) {
		// The crystal of these Atom servers runs at 25 MHz.
		crystal_khz = 25000;
	} else if (boot_cpu_data.cpuid_level >= 0x16) {
		u32 base_mhz, ebx, ecx;
		cpuid_access(0x16, 0, &base_mhz, &ebx, &ecx, &edx);
		// From the base frequency and the TSC/crystal ratio.
		const u64 prod = static_cast<u64>(base_mhz) * 1000 * eax_denominator;
		crystal_khz = prod < ebx_numerator ? 0 : static_cast<unsigned int>(div_u64(prod, ebx_numerator));
	} else {
		crystal_khz = 0;
	}
	if (!crystal_khz)
		return 0;

	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	// Goldmont: the counter keeps running in every sleep state.
	if (boot_cpu_data.family == 6 && boot_cpu_data.model == 0x5c)
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	lapic_timer_period = crystal_khz * 1000 / HZ_VALUE;
	return static_cast<unsigned long>(div_u64(static_cast<u64>(crystal_khz) * ebx_numerator, eax_denominator));
}

namespace {

struct muldiv {
	u8 multiplier;
	u8 divider;
};

struct freq_desc {
	u8 model;
	bool use_msr_plat;
	u32 mask;
	struct muldiv muldiv[16];
	u32 freqs[16];
};

constexpr freq_desc tsc_msr_models[] = {
	{ 0x27, false, 0x07, {}, { 0, 0, 0, 0, 0, 99840, 0, 83200 } },
	{ 0x35, false, 0x07, {}, { 0, 133200, 0, 0, 0, 99840, 0, 83200 } },
	{ 0x37, true, 0x07, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 } }, {} },
	{ 0x4a, true, 0x07, { { 0, 0 }, { 1, 1 }, { 4, 3 } }, {} },
	{ 0x4c, true, 0x0f,
	  { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 }, { 14, 15 }, { 9, 10 }, { 8, 9 }, { 7, 8 } }, {} },
	{ 0x5a, true, 0x0f, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 1, 1 } }, {} },
	{ 0x75, true, 0x0f, {},
	  { 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000,
	    78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000 } },
};

const freq_desc *tsc_msr_match()
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_cpu_data.family != 6)
		return nullptr;
	for (const auto &f : tsc_msr_models)
		if (f.model == boot_cpu_data.model)
			return &f;
	return nullptr;
}

} // namespace

unsigned long cpu_khz_from_msr()
{
	u32 lo, hi, ratio, freq;
	unsigned long res;

	const freq_desc *fd = tsc_msr_match();
	if (!fd)
		return 0;

	if (fd->use_msr_plat) {
		rdmsr_safe(MSR_PLATFORM_INFO, &lo, &hi);
		ratio = (lo >> 8) & 0xff;
	} else {
		rdmsr_safe(MSR_IA32_PERF_STATUS, &lo, &hi);
		ratio = (hi >> 8) & 0x1f;
	}

	rdmsr_safe(MSR_FSB_FREQ, &lo, &hi);
	const unsigned int index = lo & fd->mask;
	const struct muldiv *md = &fd->muldiv[index];

	if (md->divider) {
		const u32 ref = 100000u * md->multiplier;
		freq = (ref + md->divider / 2) / md->divider;
		res = static_cast<unsigned long>((static_cast<u64>(ref) * ratio + md->divider / 2) / md->divider);
	} else {
		freq = fd->freqs[index];
		res = freq * ratio;
	}
	if (freq == 0)
		pr_err("Error MSR_FSB_FREQ index %d is unknown\n", index);

	lapic_timer_period = freq * 1000 / HZ_VALUE;
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	return res;
}

namespace {

// Whether the high byte of channel 2's count is still val.
bool pit_verify_msb(unsigned char val)
{
	inb(0x42);
	return inb(0x42) == val;
}

// Waits while the high byte stays val: *tscp gets the counter read before
// the last read pair, *deltap what one pair costs. Fails on too few reads.
bool pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	u64 tsc = 0, prev_tsc = 0;
	int count;

	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = rdtsc();
	}
	*deltap = static_cast<unsigned long>(rdtsc() - prev_tsc);
	*tscp = tsc;
	return count > 5;
}

} // namespace

unsigned long quick_pit_calibrate()
{
	u64 tsc, delta;
	unsigned long d1, d2;
	unsigned int i;

	if (!nr_legacy_irqs())
		return 0;

	// Gate channel 2 on, speaker off.
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	// Channel 2, mode 0, binary count, low then high byte: from 0xffff.
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);
	// Let the counter start before timing it.
	pit_verify_msb(0);

	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (i = 1; i <= MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb(static_cast<unsigned char>(0xff - i), &delta, &d2))
				break;
			delta -= tsc;
			// Reads too slow for this method to converge in time.
			if (i == 1 && d1 + d2 >= (delta * MAX_QUICK_PIT_ITERATIONS) >> 11)
				return 0;
			// Not yet within 500 ppm.
			if (d1 + d2 >= delta >> 11)
				continue;
			// The high byte must not have moved on while we measured.
			if (!pit_verify_msb(static_cast<unsigned char>(0xfe - i)))
				break;
			delta *= PIT_TICK_RATE;
			delta = div_u64(delta, i * 256 * 1000);
			pr_info("Fast TSC calibration using PIT\n");
			return static_cast<unsigned long>(delta);
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;
}

unsigned long native_calibrate_cpu_early()
{
	unsigned long fast_calibrate = 0;

	if (boot_cpu_data.vendor == X86_VENDOR_INTEL && boot_cpu_data.cpuid_level >= 0x16) {
		u32 eax, ebx, ecx, edx;
		cpuid_access(0x16, 0, &eax, &ebx, &ecx, &edx);
		fast_calibrate = static_cast<unsigned long>(eax) * 1000;
	}
	if (!fast_calibrate)
		fast_calibrate = cpu_khz_from_msr();
	if (!fast_calibrate) {
		const unsigned long flags = arch_local_irq_save();
		fast_calibrate = quick_pit_calibrate();
		arch_local_irq_restore(flags);
	}
	return fast_calibrate;
}

void recalibrate_cpu_khz() {}

// --- Slow calibration against the PIT and a reference timer ---

namespace {

constexpr unsigned long CAL_MS = 10;
constexpr unsigned long CAL_LATCH = PIT_TICK_RATE / (1000 / CAL_MS);
constexpr int CAL_PIT_LOOPS = 1000;
constexpr unsigned long CAL2_MS = 50;
constexpr unsigned long CAL2_LATCH = PIT_TICK_RATE / (1000 / CAL2_MS);
constexpr int CAL2_PIT_LOOPS = 5000;
static_assert(CAL_LATCH == 11931 && CAL2_LATCH == 59659);

constexpr int MAX_RETRIES = 5;
constexpr u64 TSC_DEFAULT_THRESHOLD = 0x20000;
constexpr u32 HPET_PERIOD = 0x004;
constexpr u32 HPET_COUNTER = 0x0f0;
constexpr u64 PMTMR_TICKS_PER_SEC = 3579545;
constexpr u64 ACPI_PM_OVRRUN = 1ULL << 24;
constexpr unsigned long NO_KHZ = ~0UL;
constexpr u64 NO_TSC = ~0ULL;

// The TSC around one read of the reference; all ones when every try was
// disturbed (the two TSC reads too far apart).
u64 tsc_read_refs(u64 *p, bool hpet)
{
	const u64 thresh = tsc_khz ? tsc_khz >> 5 : TSC_DEFAULT_THRESHOLD;

	for (int i = 0; i < MAX_RETRIES; i++) {
		const u64 t1 = rdtsc();
		*p = hpet ? hpet_readl(HPET_COUNTER) : acpi_pm_read_early();
		const u64 t2 = rdtsc();
		if (t2 - t1 < thresh)
			return t2;
	}
	return NO_TSC;
}

// kHz from a TSC delta (times 10^6) over an HPET interval.
unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	const u64 ns = div_u64(hpet2 * hpet_readl(HPET_PERIOD), 1000000);
	if (!ns)
		return NO_KHZ;
	return static_cast<unsigned long>(div64_u64(deltatsc, ns));
}

// kHz from a TSC delta (times 10^6) over a PM-timer interval.
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	if (!pm1 && !pm2)
		return NO_KHZ;
	if (pm2 < pm1)
		pm2 += ACPI_PM_OVRRUN;
	pm2 -= pm1;
	const u64 ns = div64_u64(pm2 * 1000000000ULL, PMTMR_TICKS_PER_SEC);
	if (!ns)
		return NO_KHZ;
	return static_cast<unsigned long>(div64_u64(deltatsc, ns));
}

// TSC cycles per millisecond while channel 2 counts latch down to zero;
// NO_KHZ when the loop was disturbed (too few polls, or one poll taking
// ten times the shortest: system-management mode).
unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	if (!nr_legacy_irqs()) {
		// No PIT: wait as long as the measurement would have.
		for (int i = 0; i < 5; i++)
			mdelay(10);
		return NO_KHZ;
	}

	// Gate channel 2 on, speaker off; mode 0, binary, low then high byte.
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb(latch >> 8, 0x42);

	u64 tsc, t1, t2;
	tsc = t1 = t2 = rdtsc();
	unsigned long pitcnt = 0, tscmax = 0, tscmin = NO_KHZ;
	while ((inb(0x61) & 0x20) == 0) {
		t2 = rdtsc();
		const u64 delta = t2 - tsc;
		tsc = t2;
		if (delta < tscmin)
			tscmin = static_cast<unsigned long>(delta);
		if (delta > tscmax)
			tscmax = static_cast<unsigned long>(delta);
		pitcnt++;
	}
	if (pitcnt < static_cast<unsigned long>(loopmin) || static_cast<u64>(tscmax) > 10ULL * tscmin)
		return NO_KHZ;
	return static_cast<unsigned long>(div_u64(t2 - t1, static_cast<u32>(ms)));
}

} // namespace

unsigned long pit_hpet_ptimer_calibrate_cpu()
{
	u64 tsc1, tsc2, ref1 = 0, ref2 = 0;
	unsigned long tsc_pit_min = NO_KHZ, tsc_ref_min = NO_KHZ;
	const bool hpet = is_hpet_enabled();
	u32 latch = CAL_LATCH;
	unsigned long ms = CAL_MS;
	int loopmin = CAL_PIT_LOOPS;

	for (int i = 0; i < 3; i++) {
		const unsigned long flags = arch_local_irq_save();
		tsc1 = tsc_read_refs(&ref1, hpet);
		const unsigned long tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
		tsc2 = tsc_read_refs(&ref2, hpet);
		arch_local_irq_restore(flags);

		if (tsc_pit_khz < tsc_pit_min)
			tsc_pit_min = tsc_pit_khz;

		// The reference must have moved, and neither TSC read failed.
		if (ref1 != ref2 && tsc1 != NO_TSC && tsc2 != NO_TSC) {
			const u64 scaled = (tsc2 - tsc1) * 1000000ULL;
			const unsigned long ref_khz =
				hpet ? calc_hpet_ref(scaled, ref1, ref2) : calc_pmtimer_ref(scaled, ref1, ref2);
			if (ref_khz < tsc_ref_min)
				tsc_ref_min = ref_khz;
			const u64 ratio = tsc_ref_min && tsc_ref_min != NO_KHZ
						  ? div64_u64(static_cast<u64>(tsc_pit_min) * 100, tsc_ref_min)
						  : 0;
			if (tsc_pit_min != NO_KHZ && ratio >= 90 && ratio <= 110) {
				pr_info("PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER", i + 1);
				return tsc_ref_min;
			}
		}
		// Two failed PIT measurements: try once more, longer.
		if (i == 1 && tsc_pit_min == NO_KHZ) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}

	const bool no_ref = !hpet && !ref1 && !ref2;
	if (tsc_pit_min == NO_KHZ) {
		pr_warn("Unable to calibrate against PIT\n");
		if (no_ref) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == NO_KHZ) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return tsc_ref_min;
	}
	if (no_ref) {
		pr_info("Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == NO_KHZ) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}
	pr_warn("PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER", tsc_pit_min, tsc_ref_min);
	pr_info("Using PIT calibration value\n");
	return tsc_pit_min;
}

unsigned long native_calibrate_cpu()
{
	unsigned long khz = native_calibrate_cpu_early();
	if (!khz)
		khz = pit_hpet_ptimer_calibrate_cpu();
	return khz;
}


// --- Start-up ---

namespace {

bool determine_cpu_tsc_frequencies(bool early)
{
	WARN_ON(cpu_khz || tsc_khz);

	if (early) {
		cpu_khz = static_cast<unsigned int>(x86_platform.calibrate_cpu());
		if (tsc_early_value)
			tsc_khz = static_cast<unsigned int>(tsc_early_value);
		else
			tsc_khz = static_cast<unsigned int>(x86_platform.calibrate_tsc());
		clocksource_tsc.frequency_khz = tsc_khz;
	} else {
		// The early pass found nothing; only the slow method is left.
		WARN_ON(x86_platform.calibrate_cpu != native_calibrate_cpu);
		cpu_khz = static_cast<unsigned int>(pit_hpet_ptimer_calibrate_cpu());
	}

	if (tsc_khz == 0)
		tsc_khz = cpu_khz;
	else if (static_cast<u64>(cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz) * 10 > tsc_khz)
		cpu_khz = tsc_khz;

	if (tsc_khz == 0)
		return false;

	pr_info("Detected %lu.%03lu MHz processor\n", static_cast<unsigned long>(cpu_khz / 1000),
		static_cast<unsigned long>(cpu_khz % 1000));
	if (cpu_khz != tsc_khz)
		pr_info("Detected %lu.%03lu MHz TSC", static_cast<unsigned long>(tsc_khz / 1000),
			static_cast<unsigned long>(tsc_khz % 1000));
	return true;
}

void tsc_enable_sched_clock()
{
	loops_per_jiffy = static_cast<unsigned long>(static_cast<u64>(tsc_khz) * 1000 / HZ_VALUE);
	lpj_fine = loops_per_jiffy;
	use_tsc_delay();
	tsc_store_and_check_tsc_adjust(true);
	const int cpu = static_cast<int>(smp_processor_id());
	cyc2ns_latches[cpu] = {};
	__set_cyc2ns_scale(tsc_khz, cpu, rdtsc());
	tsc_sched_clock_key = true;
}

int tsc_early_khz_setup(char *buf)
{
	unsigned int v;

	if (!buf || kstrtouint(buf, 0, &v))
		return -EINVAL;
	tsc_early_value = v;
	return 0;
}
early_param("tsc_early_khz", tsc_early_khz_setup);

} // namespace

void tsc_early_init()
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	tsc_enable_sched_clock();
}

// --- Clock sources ---

unsigned long tsc_loops_per_jiffy;
struct clocksource_base art_base_clk = {CSID_X86_ART, 0, 0, 0, 0};
// Set by platform code that knows the TSC can be reset behind our back.
bool tsc_async_resets;

namespace {
constexpr u32 MSR_IA32_TSC_ADJUST = 0x3b;
constexpr u32 MSR_GEODE_BUSCONT_CONF0 = 0x1900;
constexpr u32 RTSC_SUSP = 0x100;

u64 read_tsc(struct clocksource *) { return rdtsc_ordered(); }

int tsc_cs_enable(struct clocksource *)
{
	vclocks_set_used(VDSO_CLOCKMODE_TSC);
	return 0;
}

void tsc_resume(struct clocksource *) { tsc_verify_tsc_adjust(true); }

// No paravirtual scheduler clock is installed in this build: the
// scheduler clock is the TSC one.
bool using_native_sched_clock() { return true; }

void tsc_cs_mark_unstable(struct clocksource *)
{
	if (tsc_marked_unstable)
		return;
	tsc_marked_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to clocksource watchdog\n");
}

void tsc_cs_tick_stable(struct clocksource *)
{
	if (tsc_marked_unstable)
		return;
	if (using_native_sched_clock())
		sched_clock_tick_stable();
}
} // namespace

struct clocksource clocksource_tsc_early = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 0,
	.shift = 0,
	.max_idle_ns = 0,
	.mult_adjust_limit = 0,
	.uncertainty_ns = 32 * 1000000, // 32 ms
	.name = "tsc-early",
	.list = {nullptr, nullptr},
	.frequency_khz = 0,
	.rating = 299,
	.id = CSID_X86_TSC_EARLY,
	.vdso_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
	.base = nullptr,
	.enable = tsc_cs_enable,
	.disable = nullptr,
	.suspend = nullptr,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

struct clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 0,
	.shift = 0,
	.max_idle_ns = 0,
	.mult_adjust_limit = 0,
	.uncertainty_ns = 0,
	.name = "tsc",
	.list = {nullptr, nullptr},
	.frequency_khz = 0,
	.rating = 300,
	.id = CSID_X86_TSC,
	.vdso_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_MUST_VERIFY |
		 CLOCK_SOURCE_VERIFY_PERCPU,
	.base = nullptr,
	.enable = tsc_cs_enable,
	.disable = nullptr,
	.suspend = nullptr,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

namespace {
void tsc_disable_clocksource_watchdog()
{
	clocksource_tsc_early.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
}

bool is_geode_lx()
{
	return boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family == 5 && boot_cpu_data.model == 10;
}

void check_system_tsc_reliable()
{
	if (is_geode_lx()) {
		u32 lo, hi;
		// This Geode keeps the TSC running in suspend.
		if (!rdmsr_safe(MSR_GEODE_BUSCONT_CONF0, &lo, &hi) && (lo & RTSC_SUSP))
			tsc_reliable_flag = 1;
	}
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_reliable_flag = 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
	    boot_cpu_has(X86_FEATURE_TSC_ADJUST) && __max_logical_packages <= 4)
		tsc_disable_clocksource_watchdog();
}

void detect_art()
{
	u32 unused;
	if (boot_cpu_data.cpuid_level < 0x15)
		return;
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) || !boot_cpu_has(X86_FEATURE_NONSTOP_TSC) ||
	    !boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_async_resets)
		return;
	cpuid_access(0x15, 0, &art_base_clk.denominator, &art_base_clk.numerator, &art_base_clk.freq_khz, &unused);
	art_base_clk.freq_khz /= 1000;
	if (!art_base_clk.denominator)
		return;
	rdmsrl_safe(MSR_IA32_TSC_ADJUST, &art_base_clk.offset);
	setup_force_cpu_cap(X86_FEATURE_ART);
}

// The boot processor's conversion, for every other possible processor.
void cyc2ns_init_secondary_cpus()
{
	const struct cyc2ns_latch *boot = &cyc2ns_latches[smp_processor_id()];
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpu == smp_processor_id() || !cpu_possible(cpu))
			continue;
		cyc2ns_latches[cpu].data[0] = boot->data[0];
		cyc2ns_latches[cpu].data[1] = boot->data[0];
		cyc2ns_latches[cpu].sequence = 0;
	}
}

void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	const unsigned long flags = arch_local_irq_save();
	sched_clock_idle_sleep_event();
	if (khz)
		__set_cyc2ns_scale(khz, cpu, tsc_now);
	sched_clock_idle_wakeup_event();
	arch_local_irq_restore(flags);
}

// The refinement pass: its start sample and whether it reads the HPET.
struct refine_state {
	struct delayed_work_item work;
	u64 tsc_start;
	u64 ref_start;
	bool hpet;
};
refine_state refine = {{}, NO_TSC, 0, false};

u64 abs_diff_khz(u64 a, u64 b) { return a > b ? a - b : b - a; }
} // namespace

void tsc_init()
{
	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}
	// Should the early calibration have failed, the full one tries again.
	if (x86_platform.calibrate_cpu == native_calibrate_cpu_early)
		x86_platform.calibrate_cpu = native_calibrate_cpu;

	if (!tsc_khz) {
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
			return;
		}
		tsc_enable_sched_clock();
	}

	cyc2ns_init_secondary_cpus();
	tsc_loops_per_jiffy = static_cast<unsigned long>(static_cast<u64>(tsc_khz) * 1000 / HZ_VALUE);

	check_system_tsc_reliable();
	if (unsynchronized_tsc()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}
	if (tsc_reliable_flag || tsc_watchdog_forbidden)
		tsc_disable_clocksource_watchdog();

	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
	detect_art();
}

void tsc_refine_calibration_work(struct work_item *work)
{
	u64 tsc_stop, ref_stop;
	unsigned long freq;

	if (tsc_marked_unstable)
		goto unreg;

	if (refine.tsc_start == NO_TSC) {
restart:
		// First run: take the start sample and come back in a second.
		refine.hpet = is_hpet_enabled();
		refine.tsc_start = tsc_read_refs(&refine.ref_start, refine.hpet);
		queue_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &refine.work, HZ_VALUE);
		return;
	}

	tsc_stop = tsc_read_refs(&ref_stop, refine.hpet);
	// Without a moving reference there is nothing to refine against.
	if (refine.ref_start == ref_stop)
		goto out;
	if (tsc_stop == NO_TSC)
		goto restart;

	{
		const u64 delta = (tsc_stop - refine.tsc_start) * 1000000ULL;
		freq = refine.hpet ? calc_hpet_ref(delta, refine.ref_start, ref_stop)
				   : calc_pmtimer_ref(delta, refine.ref_start, ref_stop);
	}
	if (freq == NO_KHZ)
		goto out;

	// Only a forced recalibration comes here with a known frequency.
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		if (abs_diff_khz(tsc_khz, freq) > (tsc_khz >> 11)) {
			pr_warn("Warning: TSC freq calibrated by CPUID/MSR differs from what is calibrated by HW timer, please check with vendor!!\n");
			pr_info("Previous calibrated TSC freq:\t %lu.%03lu MHz\n", static_cast<unsigned long>(tsc_khz / 1000),
				static_cast<unsigned long>(tsc_khz % 1000));
		}
		pr_info("TSC freq recalibrated by [%s]:\t %lu.%03lu MHz\n", refine.hpet ? "HPET" : "PM_TIMER", freq / 1000,
			freq % 1000);
		refine.tsc_start = NO_TSC;
		return;
	}

	// Within 1% of the start-up value, the longer measurement wins.
	if (abs_diff_khz(tsc_khz, freq) > tsc_khz / 100)
		goto out;
	tsc_khz = static_cast<unsigned int>(freq);
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", freq / 1000, freq % 1000);
	lapic_update_tsc_freq();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			set_cyc2ns_scale(tsc_khz, static_cast<int>(cpu), tsc_stop);

out:
	refine.tsc_start = NO_TSC;
	if (tsc_marked_unstable)
		goto unreg;
	if (boot_cpu_has(X86_FEATURE_ART))
		clocksource_tsc.base = &art_base_clk;
	clocksource_register_khz(&clocksource_tsc, tsc_khz);
unreg:
	refine.tsc_start = NO_TSC;
	clocksource_unregister(&clocksource_tsc_early);
}

int init_tsc_clocksource()
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz)
		return 0;
	if (tsc_marked_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}
	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;

	// A frequency the hardware reported needs no refinement.
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		if (boot_cpu_has(X86_FEATURE_ART))
			clocksource_tsc.base = &art_base_clk;
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
		clocksource_unregister(&clocksource_tsc_early);
		if (!tsc_recalibrate_requested)
			return 0;
	}
	INIT_DELAYED_WORK(&refine.work, tsc_refine_calibration_work);
	queue_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &refine.work, 0);
	return 0;
}

// --- Stability ---

void mark_tsc_unstable(const char *reason)
{
	if (tsc_marked_unstable)
		return;
	tsc_marked_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int check_tsc_unstable() { return tsc_marked_unstable; }

int unsynchronized_tsc()
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_marked_unstable)
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || tsc_reliable_flag)
		return 0;
	// Intel processors keep their TSCs in step.
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL)
		return 0;
	return __max_logical_packages > 1;
}

bool tsc_clocksource_watchdog_disabled()
{
	return !(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY) && tsc_watchdog_requested &&
	       !tsc_watchdog_forbidden;
}


// --- Frequency changes, delay calibration and suspend ---

namespace {
unsigned int ref_freq;
unsigned long loops_per_jiffy_ref;
unsigned long tsc_khz_ref;
u64 cyc2ns_suspend;

int time_cpufreq_notifier(struct notifier_entry *, unsigned long val, void *data)
{
	const struct cpufreq_freqs *freq = static_cast<const struct cpufreq_freqs *>(data);

	// The processors would drift apart.
	if (num_online_cpus() > 1) {
		mark_tsc_unstable("cpufreq changes on SMP");
		return 0;
	}
	if (!ref_freq) {
		ref_freq = freq->old_khz;
		loops_per_jiffy_ref = boot_cpu_data.loops_per_jiffy;
		tsc_khz_ref = tsc_khz;
	}
	// Slow down after the change, speed up before it.
	if ((val == CPUFREQ_PRECHANGE && freq->old_khz < freq->new_khz) ||
	    (val == CPUFREQ_POSTCHANGE && freq->old_khz > freq->new_khz)) {
		boot_cpu_data.loops_per_jiffy = cpufreq_scale(loops_per_jiffy_ref, ref_freq, freq->new_khz);
		tsc_khz = static_cast<unsigned int>(cpufreq_scale(tsc_khz_ref, ref_freq, freq->new_khz));
		if (!(freq->flags & CPUFREQ_CONST_LOOPS))
			mark_tsc_unstable("cpufreq changes");
		set_cyc2ns_scale(tsc_khz, static_cast<int>(freq->cpu), rdtsc());
	}
	return 0;
}

struct notifier_entry time_cpufreq_notifier_block = {time_cpufreq_notifier, nullptr, 0};

bool tsc_sched_clock_in_use() { return tsc_sched_clock_key || sched_clock_stable(); }
} // namespace

int cpufreq_register_tsc_scaling()
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	cpufreq_register_notifier(&time_cpufreq_notifier_block, CPUFREQ_TRANSITION_NOTIFIER);
	return 0;
}
// Core level: the notifier must be in place before any frequency driver
// (device level) changes the clock.
core_initcall(cpufreq_register_tsc_scaling);

unsigned long calibrate_delay_is_known()
{
	const unsigned int cpu = smp_processor_id();
	if (!cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (!tsc_marked_unstable)
		return cpu_data(0).loops_per_jiffy;
	// An unstable TSC: a sibling in the same package has the same speed.
	for (unsigned int sibling = 0; sibling < nr_cpu_ids && sibling < NR_CPUS; sibling++)
		if (sibling != cpu && cpumask_test_cpu(sibling, &cpu_core_map[cpu]))
			return cpu_data(sibling).loops_per_jiffy;
	return 0;
}

void tsc_save_sched_clock_state()
{
	if (!tsc_sched_clock_in_use())
		return;
	cyc2ns_suspend = sched_clock();
}

void tsc_restore_sched_clock_state()
{
	if (!tsc_sched_clock_in_use())
		return;
	const unsigned long flags = arch_local_irq_save();
	// Nothing else runs this early in resume: both copies are written.
	struct cyc2ns_latch *own = &cyc2ns_latches[smp_processor_id()];
	own->data[0].offset_ns = own->data[1].offset_ns = 0;
	const u64 offset = cyc2ns_suspend - sched_clock();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		cyc2ns_latches[cpu].data[0].offset_ns = offset;
		cyc2ns_latches[cpu].data[1].offset_ns = offset;
	}
	arch_local_irq_restore(flags);
}

#ifndef KAVRO_HOST_TEST // the host tests drive the scheduler clock themselves
u64 sched_clock() { return native_sched_clock(); }
#endif

// --- Boot parameters ---

int tsc_reliable_flag;
int tsc_watchdog_requested;
int tsc_watchdog_forbidden;
int tsc_recalibrate_requested;

int tsc_setup(char *str)
{
	if (!str)
		return 1;
	if (!strcmp(str, "reliable"))
		tsc_reliable_flag = 1;
	if (!strcmp(str, "unstable"))
		mark_tsc_unstable("boot parameter");
	if (!strcmp(str, "nowatchdog")) {
		if (tsc_watchdog_requested)
			pr_alert("%s: Overriding earlier tsc=watchdog with tsc=nowatchdog\n", __func__);
		tsc_watchdog_forbidden = 1;
		tsc_watchdog_requested = 0;
	}
	if (!strcmp(str, "recalibrate"))
		tsc_recalibrate_requested = 1;
	if (!strcmp(str, "watchdog")) {
		if (tsc_watchdog_forbidden)
			pr_alert("%s: tsc=watchdog overridden by earlier tsc=nowatchdog\n", __func__);
		else
			tsc_watchdog_requested = 1;
	}
	return 1;
}
__setup("tsc=", tsc_setup);

int notsc_setup(char *str)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);

device_initcall(init_tsc_clocksource);
