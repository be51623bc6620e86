// Clock sources: free-running counters the timekeeping reads, with a rating
// that decides which one is used.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct clocksource;

// A counter that another one is derived from (the TSC from the
// always-running timer): value = counter * numerator / denominator + offset.
struct clocksource_base {
	u32 id;
	u32 freq_khz;
	u64 offset;
	u32 numerator;
	u32 denominator;
};

enum clocksource_ids : u32 {
	CSID_GENERIC = 0,
	CSID_ARM_ARCH_COUNTER,
	CSID_X86_TSC_EARLY,
	CSID_X86_TSC,
	CSID_X86_KVM_CLK,
	CSID_X86_ART,
};

// Flags.
constexpr unsigned long CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr unsigned long CLOCK_SOURCE_MUST_VERIFY = 0x02;
constexpr unsigned long CLOCK_SOURCE_WATCHDOG = 0x10;
constexpr unsigned long CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr unsigned long CLOCK_SOURCE_UNSTABLE = 0x40;
constexpr unsigned long CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;
constexpr unsigned long CLOCK_SOURCE_RESELECT = 0x100;
constexpr unsigned long CLOCK_SOURCE_VERIFY_PERCPU = 0x200;

// How the vDSO reads a clock source.
enum vdso_clock_mode : u8 { VDSO_CLOCKMODE_NONE, VDSO_CLOCKMODE_TSC, VDSO_CLOCKMODE_PVCLOCK, VDSO_CLOCKMODE_HVCLOCK };

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u32 uncertainty_margin; // ns
	const char *name;
	struct list_head list;
	int rating;
	enum clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	struct clocksource_base *base;
	u32 freq_khz; // the frequency the hardware reports, 0 when unknown
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
};

constexpr u64 CLOCKSOURCE_MASK(unsigned int bits) { return bits < 64 ? (1ULL << bits) - 1 : ~0ULL; }

// Registers cs counting at scale * freq (scale 1: Hz, 1000: kHz); 0 or error.
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}
int clocksource_unregister(struct clocksource *cs);
// Takes cs out of use because its counter cannot be trusted.
void clocksource_mark_unstable(struct clocksource *cs);
