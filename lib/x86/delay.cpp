// Busy-wait delays: a calibrated loop at first, the time-stamp counter once
// it is calibrated, or a light sleep (TPAUSE, MWAITX) where the processor
// offers one. The choice is made at start-up and only read afterwards.
#include <kavro/cpu.h>
#include <kavro/delay.h>
#include <kavro/jiffies.h>
#include <x86/delay.h>
#include <x86/io.h>
#include <x86/processor.h>
#include <x86/tsc.h>

// Until the loop is calibrated, assume a processor that runs one iteration
// per cycle at several gigahertz, so that early waits err on the long side.
// Delays measure the loop once against the PIT before they rely on it.
unsigned long loops_per_jiffy = BOOT_LOOPS_PER_JIFFY;
// Set from the time-stamp counter's frequency once it is known; the
// calibration takes it instead of measuring.
unsigned long lpj_fine;

namespace {

// The loop: one decrement per iteration, aligned so that its speed does
// not depend on where it lands.
void delay_loop(u64 __loops)
{
	unsigned long loops = static_cast<unsigned long>(__loops);

	asm volatile("\ttest %0, %0\n"
		     "\tjz 2f\n"
		     ".balign 16\n"
		     "1:\tdec %0\n"
		     "\tjnz 1b\n"
		     "2:\n"
		     : "+r"(loops)
		     :
		     : "cc");
}

// The counter: cycles counted from the start, restarted with what is left
// when the task moves to another processor, whose counter may differ.
void delay_tsc(u64 cycles)
{
	unsigned int cpu = smp_processor_id();
	u64 bclock = rdtsc_ordered();

	for (;;) {
		u64 now = rdtsc_ordered();
		if (now - bclock >= cycles)
			break;
		cpu_relax();
		if (unlikely(cpu != smp_processor_id())) {
			cycles -= now - bclock;
			cpu = smp_processor_id();
			bclock = rdtsc_ordered();
		}
	}
}

// TPAUSE until the counter reaches start + cycles, in the deeper light-sleep
// state (control 0).
void delay_halt_tpause(u64 start, u64 cycles)
{
	const u64 until = start + cycles;
	const u32 ctrl = 0;

	// tpause %ecx
	asm volatile(".byte 0x66, 0x0f, 0xae, 0xf1"
		     :
		     : "c"(ctrl), "a"(static_cast<u32>(until)), "d"(static_cast<u32>(until >> 32))
		     : "memory", "cc");
}

// A line per processor for MONITORX that nothing ever writes, so that only
// the timer ends the wait.
struct __aligned(64) monitor_line {
	unsigned long word;
};
monitor_line monitor_lines[NR_CPUS];

// MWAITX with hint 0xf0 (no deep sleep), the timer enabled (extension 2)
// and a timeout of at most 2^32 - 1 cycles.
void delay_halt_mwaitx(u64 start, u64 cycles)
{
	const u32 timeout = cycles > 0xffffffffULL ? 0xffffffffU : static_cast<u32>(cycles);
	const void *addr = &monitor_lines[smp_processor_id()].word;

	// monitorx %eax, %ecx, %edx
	asm volatile(".byte 0x0f, 0x01, 0xfa" : : "a"(addr), "c"(0), "d"(0) : "memory");
	// mwaitx %eax, %ecx, %ebx
	asm volatile(".byte 0x0f, 0x01, 0xfb" : : "a"(0xf0), "c"(2), "b"(timeout) : "memory");
}

void (*delay_halt_fn)(u64 start, u64 cycles);

// Halts until the counter shows the full count, going back to sleep with
// what is left after each early wake-up.
void delay_halt(u64 cycles)
{
	if (!cycles)
		return;
	u64 start = rdtsc_ordered();
	for (;;) {
		delay_halt_fn(start, cycles);
		u64 end = rdtsc_ordered();
		if (cycles <= end - start)
			break;
		cycles -= end - start;
		start = end;
	}
}

using delay_routine = void (*)(u64 loops);
constinit delay_routine delay_fn = delay_loop;

} // namespace

void use_tsc_delay(void)
{
	if (delay_fn == delay_loop)
		delay_fn = delay_tsc;
}

void use_tpause_delay(void)
{
	delay_halt_fn = delay_halt_tpause;
	delay_fn = delay_halt;
}

void use_mwaitx_delay(void)
{
	delay_halt_fn = delay_halt_mwaitx;
	delay_fn = delay_halt;
}

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = static_cast<unsigned long>(rdtsc());
		return 0;
	}
	return -1;
}

void __delay(unsigned long loops) { delay_fn(loops); }

unsigned long const_udelay_loops(unsigned long xloops, unsigned long lpj)
{
	const u32 scaled = static_cast<u32>(xloops * 4);
	const u32 per_quarter_second = static_cast<u32>(lpj * (HZ / 4));

	return static_cast<unsigned long>((static_cast<u64>(scaled) * per_quarter_second) >> 32) + 1;
}

namespace {
unsigned long early_lpj;
bool early_lpj_measured;
} // namespace

// Loops of about 2 ms counted while PIT channel 2 (gated, mode 0) counts
// down 2386 ticks of 1.193182 MHz; the loop runs in chunks of 4096 so that
// the port reads cost little beside it. Each chunk counts as done in full,
// and the result is doubled: the estimate errs on the fast side, so early
// waits are somewhat long, never short. 0 when the PIT does not count.
unsigned long early_delay_lpj(void)
{
#ifdef KAVRO_HOST_TEST
	return 0;
#else
	constexpr unsigned int PIT_TICKS = 2386;
	constexpr unsigned long CHUNK = 4096;
	// Give up after four times the loops the boot guess expects in 2 ms.
	constexpr unsigned long LIMIT = BOOT_LOOPS_PER_JIFFY / 5 * 4;
	const u8 gate = inb(0x61);

	outb((gate & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43); // channel 2, low and high byte, mode 0, binary
	outb(PIT_TICKS & 0xff, 0x42);
	outb(PIT_TICKS >> 8, 0x42);
	unsigned long loops = 0;
	while (!(inb(0x61) & 0x20)) {
		delay_loop(CHUNK);
		loops += CHUNK;
		if (loops > LIMIT) {
			loops = 0;
			break;
		}
	}
	outb(gate, 0x61);
	// Per tick of 10 ms: five times the 2 ms count, doubled.
	return loops * 5 * 2;
#endif
}

unsigned long delay_lpj(void)
{
	unsigned long lpj = READ_ONCE(cpu_data(smp_processor_id()).loops_per_jiffy);

	if (!lpj)
		lpj = READ_ONCE(loops_per_jiffy);
	// Not calibrated yet: the loop's speed is a guess that may be far off
	// (under emulation 35 times); measure it once.
	if (lpj == BOOT_LOOPS_PER_JIFFY && delay_fn == delay_loop) {
		if (!early_lpj_measured) {
			early_lpj = early_delay_lpj();
			early_lpj_measured = true;
		}
		if (early_lpj)
			lpj = early_lpj;
	}
	return lpj;
}

void __const_udelay(unsigned long xloops) { __delay(const_udelay_loops(xloops, delay_lpj())); }

// Host test programs keep the report code's own record of waits.
#ifndef KAVRO_HOST_TEST
void __udelay(unsigned long usecs) { __const_udelay(usecs * UDELAY_MULT); }
void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * NDELAY_MULT); }
#endif
