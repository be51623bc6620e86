// The vDSO's time functions: they read the clock data the kernel
// publishes in the vvar area and a hardware counter, and make the system
// call through __kernel_vsyscall only when the data does not allow a
// user-mode answer. Built as position-independent user code; nothing here
// may need a relocation or a library routine.
#include <kavro/vdso_clock_data.h>

#include "vdso-alternative.h"

#define VDSO_EXPORT extern "C" __attribute__((visibility("default")))

// The vvar area below the image (linker-script symbols).
extern "C" const struct vdso_time_record vdso_clock_data[2] __attribute__((visibility("hidden")));
extern "C" const unsigned char vdso_pvclock_page[4096] __attribute__((visibility("hidden")));
extern "C" const unsigned char vdso_hvclock_page[4096] __attribute__((visibility("hidden")));

namespace {
constexpr u64 U64_MAX = ~0ULL;
constexpr u32 NSEC_PER_SEC = 1000000000;
constexpr s32 CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_MONOTONIC_RAW = 4, CLOCK_REALTIME_COARSE = 5,
	      CLOCK_MONOTONIC_COARSE = 6, CLOCK_BOOTTIME = 7, CLOCK_TAI = 11;
constexpr s32 MODE_TSC = 1, MODE_PVCLOCK = 2, MODE_HVCLOCK = 3;
constexpr long NR_gettimeofday = 78, NR_clock_gettime = 265, NR_clock_getres = 266, NR_clock_gettime64 = 403;

struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};
struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
struct timezone {
	s32 tz_minuteswest;
	s32 tz_dsttime;
};

// Published by the paravirtual clock for processor 0.
struct pvclock_time_info {
	u32 version;
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul;
	s8 tsc_shift;
	u8 flags;
	u8 pad[2];
} __attribute__((packed));
// The Hyper-V reference TSC page.
struct hv_tsc_page {
	u32 sequence;
	u32 reserved;
	u64 scale;
	s64 offset;
} __attribute__((packed));

template <typename T> T read_once(const T &x) { return *static_cast<const volatile T *>(&x); }
inline void compiler_barrier() { asm volatile("" ::: "memory"); }
inline void cpu_relax() { asm volatile("pause" ::: "memory"); }

long vsyscall2(long nr, long a1, long a2)
{
	long ret;
	asm volatile("call vdso_vsyscall" : "=a"(ret) : "0"(nr), "b"(a1), "c"(a2) : "memory", "cc");
	return ret;
}

// The time-stamp counter, read in order with the code around it: plain
// RDTSC, LFENCE then RDTSC, or RDTSCP, as the kernel patched the image.
u64 rdtsc_ordered()
{
	u32 lo, hi;
	asm volatile(VDSO_ALT_SITE("rdtsc", 5)
		     VDSO_ALT_REPL(1, "lfence; rdtsc", VDSO_FEATURE_LFENCE_RDTSC)
		     VDSO_ALT_REPL(2, "rdtscp", VDSO_FEATURE_RDTSCP)
		     : "=a"(lo), "=d"(hi)
		     :
		     : "ecx", "memory");
	return (static_cast<u64>(hi) << 32) | lo;
}

// (a * b) >> 32 for a 64-bit a and a 32-bit b, exactly.
u64 mul_u64_u32_shr32(u64 a, u32 b)
{
	const u64 lo = static_cast<u64>(static_cast<u32>(a)) * b;
	const u64 hi = static_cast<u64>(static_cast<u32>(a >> 32)) * b;
	return hi + (lo >> 32);
}

// (a * b) >> 64 for two 64-bit values, exactly.
u64 mul_u64_u64_shr64(u64 a, u64 b)
{
	const u64 a0 = static_cast<u32>(a), a1 = a >> 32, b0 = static_cast<u32>(b), b1 = b >> 32;
	const u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	const u64 mid = (p00 >> 32) + static_cast<u32>(p01) + static_cast<u32>(p10);
	return p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

u64 read_pvclock()
{
	const auto *pv = reinterpret_cast<const struct pvclock_time_info *>(vdso_pvclock_page);
	u32 version;
	u64 value;
	do {
		version = read_once(pv->version) & ~1u;
		compiler_barrier();
		if (!(read_once(pv->flags) & 1))
			return U64_MAX;
		const u64 delta = rdtsc_ordered() - read_once(pv->tsc_timestamp);
		const s8 shift = read_once(pv->tsc_shift);
		const u64 scaled = shift >= 0 ? delta << shift : delta >> -shift;
		value = read_once(pv->system_time) + mul_u64_u32_shr32(scaled, read_once(pv->tsc_to_system_mul));
		compiler_barrier();
	} while (read_once(pv->version) != version);
	return value & ~(1ULL << 63);
}

u64 read_hvclock()
{
	const auto *hv = reinterpret_cast<const struct hv_tsc_page *>(vdso_hvclock_page);
	u32 sequence;
	u64 scale, tsc;
	s64 offset;
	do {
		sequence = read_once(hv->sequence);
		if (!sequence)
			return U64_MAX;
		compiler_barrier();
		scale = read_once(hv->scale);
		offset = read_once(hv->offset);
		tsc = rdtsc_ordered();
		compiler_barrier();
	} while (read_once(hv->sequence) != sequence);
	return (mul_u64_u64_shr64(tsc, scale) + static_cast<u64>(offset)) & ~(1ULL << 63);
}

// The counter for the record's clock mode, or U64_MAX when there is none.
u64 read_counter(s32 mode)
{
	switch (mode) {
	case MODE_TSC:
		return rdtsc_ordered() & ~(1ULL << 63);
	case MODE_PVCLOCK:
		return read_pvclock();
	case MODE_HVCLOCK:
		return read_hvclock();
	}
	return U64_MAX;
}

// (delta * mult + base) >> shift with the product taken to 96 bits.
u64 wide_scale(u64 delta, u32 mult, u64 base, u32 shift)
{
	const u64 lo = static_cast<u64>(static_cast<u32>(delta)) * mult;
	const u64 hi = static_cast<u64>(static_cast<u32>(delta >> 32)) * mult;
	u64 sum_lo = lo + (hi << 32);
	u32 sum_hi = static_cast<u32>(hi >> 32) + (sum_lo < lo ? 1 : 0);
	const u64 before = sum_lo;
	sum_lo += base;
	sum_hi += sum_lo < before ? 1 : 0;
	if (!shift)
		return sum_lo;
	return (sum_lo >> shift) | (static_cast<u64>(sum_hi) << (64 - shift));
}

struct split_time {
	u64 sec;
	u64 nsec;
};

// The high-resolution read of clock id from record r; false when the
// kernel must answer.
bool do_hres(const struct vdso_time_record *r, s32 id, struct split_time *out)
{
	u32 seq;
	u64 sec, ns;
	do {
		while ((seq = read_once(r->seq)) & 1)
			cpu_relax();
		compiler_barrier();
		const s32 mode = read_once(r->clock_mode);
		if (mode != MODE_TSC && mode != MODE_PVCLOCK && mode != MODE_HVCLOCK)
			return false;
		const u64 cycles = read_counter(mode);
		if (cycles == U64_MAX)
			return false;
		const u64 delta = cycles - read_once(r->cycle_last);
		const u64 base = read_once(r->basetime[id].nsec);
		const u32 mult = read_once(r->mult), shift = read_once(r->shift);
		if (delta <= read_once(r->max_cycles))
			ns = (delta * mult + base) >> shift;
		else if (delta & (1ULL << 62)) // the counter is behind the last update
			ns = base >> shift;
		else
			ns = wide_scale(delta, mult, base, shift);
		sec = read_once(r->basetime[id].sec);
		compiler_barrier();
	} while (read_once(r->seq) != seq);
	while (ns >= NSEC_PER_SEC) {
		ns -= NSEC_PER_SEC;
		sec++;
	}
	out->sec = sec;
	out->nsec = ns;
	return true;
}

void do_coarse(const struct vdso_time_record *r, s32 id, struct split_time *out)
{
	u32 seq;
	do {
		while ((seq = read_once(r->seq)) & 1)
			cpu_relax();
		compiler_barrier();
		out->sec = read_once(r->basetime[id].sec);
		out->nsec = read_once(r->basetime[id].nsec);
		compiler_barrier();
	} while (read_once(r->seq) != seq);
}

enum class clock_kind { hres, raw, coarse, syscall };

clock_kind kind_of(s32 id)
{
	switch (id) {
	case CLOCK_REALTIME:
	case CLOCK_MONOTONIC:
	case CLOCK_BOOTTIME:
	case CLOCK_TAI:
		return clock_kind::hres;
	case CLOCK_MONOTONIC_RAW:
		return clock_kind::raw;
	case CLOCK_REALTIME_COARSE:
	case CLOCK_MONOTONIC_COARSE:
		return clock_kind::coarse;
	}
	return clock_kind::syscall; // 2, 3, 8-10, 12-15, above 15 and negative ids
}

// The time of clock id, or false when the system call must answer.
bool read_clock(s32 id, struct split_time *out)
{
	switch (kind_of(id)) {
	case clock_kind::hres:
		return do_hres(&vdso_clock_data[0], id, out);
	case clock_kind::raw:
		return do_hres(&vdso_clock_data[VDSO_RECORD_RAW], id, out);
	case clock_kind::coarse:
		do_coarse(&vdso_clock_data[0], id, out);
		return true;
	case clock_kind::syscall:
		break;
	}
	return false;
}
} // namespace

VDSO_EXPORT int __vdso_clock_gettime(s32 id, struct old_timespec32 *ts)
{
	struct split_time t;
	if (!read_clock(id, &t))
		return static_cast<int>(vsyscall2(NR_clock_gettime, id, reinterpret_cast<long>(ts)));
	ts->tv_sec = static_cast<s32>(t.sec);
	ts->tv_nsec = static_cast<s32>(t.nsec);
	return 0;
}

VDSO_EXPORT int __vdso_clock_gettime64(s32 id, struct kernel_timespec *ts)
{
	struct split_time t;
	if (!read_clock(id, &t))
		return static_cast<int>(vsyscall2(NR_clock_gettime64, id, reinterpret_cast<long>(ts)));
	ts->tv_sec = static_cast<s64>(t.sec);
	ts->tv_nsec = static_cast<s64>(t.nsec);
	return 0;
}

VDSO_EXPORT int __vdso_gettimeofday(struct old_timeval32 *tv, struct timezone *tz)
{
	if (tv) {
		struct split_time t;
		if (!do_hres(&vdso_clock_data[0], CLOCK_REALTIME, &t))
			return static_cast<int>(
				vsyscall2(NR_gettimeofday, reinterpret_cast<long>(tv), reinterpret_cast<long>(tz)));
		tv->tv_sec = static_cast<s32>(t.sec);
		tv->tv_usec = static_cast<s32>(static_cast<u32>(t.nsec) / 1000);
	}
	if (tz) {
		tz->tz_minuteswest = read_once(vdso_clock_data[0].tz_minuteswest);
		tz->tz_dsttime = read_once(vdso_clock_data[0].tz_dsttime);
	}
	return 0;
}

VDSO_EXPORT s32 __vdso_time(s32 *t)
{
	const s32 secs = static_cast<s32>(read_once(vdso_clock_data[0].basetime[CLOCK_REALTIME].sec));
	if (t)
		*t = secs;
	return secs;
}

VDSO_EXPORT int __vdso_clock_getres(s32 id, struct old_timespec32 *res)
{
	s32 ns;
	switch (kind_of(id)) {
	case clock_kind::hres:
	case clock_kind::raw:
		ns = static_cast<s32>(read_once(vdso_clock_data[0].hrtimer_res));
		break;
	case clock_kind::coarse:
		ns = 10000000; // one tick
		break;
	default:
		return static_cast<int>(vsyscall2(NR_clock_getres, id, reinterpret_cast<long>(res)));
	}
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = ns;
	}
	return 0;
}

VDSO_EXPORT int __vdso_getcpu(u32 *cpu, u32 *node, void *)
{
	// The per-processor descriptor's limit is the processor number with
	// the node above bit 12; RDPID reads the same value where it exists.
	u32 p = 0xe3;
	asm volatile(VDSO_ALT_SITE("lsl %0, %0", 4)
		     VDSO_ALT_REPL(1, ".byte 0xf3, 0x0f, 0xc7, 0xf8", VDSO_FEATURE_RDPID) // rdpid %eax
		     : "+a"(p));
	if (cpu)
		*cpu = p & 0xfff;
	if (node)
		*node = p >> 12;
	return 0;
}
