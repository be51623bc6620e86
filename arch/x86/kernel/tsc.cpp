// The time-stamp counter: frequency calibration at start-up (CPUID, model
// registers, the PIT), the per-processor cycles-to-nanoseconds records of
// the scheduler clock, and the reliability bookkeeping.
#define pr_fmt(fmt) "tsc: " fmt

#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>
#include <x86/delay.h>
#include <x86/i8259.h>
#include <x86/io.h>
#include <x86/msr.h>
#include <x86/processor.h>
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
constexpr u32 PIT_TICK_RATE = 1193182;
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

// --- Start-up ---

namespace {

bool determine_cpu_tsc_frequencies_early()
{
	WARN_ON(cpu_khz || tsc_khz);

	cpu_khz = static_cast<unsigned int>(x86_platform.calibrate_cpu());
	if (tsc_early_value)
		tsc_khz = static_cast<unsigned int>(tsc_early_value);
	else
		tsc_khz = static_cast<unsigned int>(x86_platform.calibrate_tsc());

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
	if (!determine_cpu_tsc_frequencies_early())
		return;
	tsc_enable_sched_clock();
}

// --- Stability ---

void mark_tsc_unstable(const char *reason)
{
	if (tsc_marked_unstable)
		return;
	tsc_marked_unstable = 1;
	pr_info("Marking TSC unstable due to %s\n", reason);
}

int check_tsc_unstable() { return tsc_marked_unstable; }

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
__setup("tsc", tsc_setup);

int notsc_setup(char *str)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);
