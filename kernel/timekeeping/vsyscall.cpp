// The writer of the vDSO time data: the clocks as of the last update, the
// counter parameters to extend them, and the timezone.
#include <kavro/clocksource.h>
#include <kavro/hrtimer.h>
#include <kavro/time64.h>
#include <kavro/vdso_time.h>
#include <x86/vdso.h>

namespace {
// The records live in the architecture's vvar page, shared read-only with
// every process.
struct vdso_time_record *records()
{
	return static_cast<struct vdso_time_record *>(arch_get_vdso_data(vdso_vvar_page));
}

void barrier_write() { __atomic_thread_fence(__ATOMIC_RELEASE); }
} // namespace

struct vdso_time_record *vdso_time_records(void) { return records(); }

void vdso_write_begin(void)
{
	records()[0].seq++;
	records()[1].seq++;
	barrier_write();
}

void vdso_write_end(void)
{
	barrier_write();
	records()[0].seq++;
	records()[1].seq++;
}

void update_vsyscall(struct timekeeper *tk)
{
	struct vdso_time_record *vd = records();
	struct tk_read_base *mono = &tk->mono;
	u64 nsec;

	vdso_write_begin();
	vd[0].clock_mode = vd[1].clock_mode = mono->clock->vdso_mode;

	vd[0].basetime[CLOCK_REALTIME].sec = static_cast<u64>(tk->real_seconds);
	vd[0].basetime[CLOCK_REALTIME].nsec = mono->shifted_ns;
	vd[0].basetime[CLOCK_REALTIME_COARSE].sec = static_cast<u64>(tk->real_seconds);
	vd[0].basetime[CLOCK_REALTIME_COARSE].nsec = mono->shifted_ns >> mono->shift;
	nsec = (mono->shifted_ns >> mono->shift) + static_cast<u64>(tk->real_to_mono.tv_nsec);
	u64 sec = static_cast<u64>(tk->real_seconds + tk->real_to_mono.tv_sec);
	while (nsec >= 1000000000ULL) {
		nsec -= 1000000000ULL;
		sec++;
	}
	vd[0].basetime[CLOCK_MONOTONIC_COARSE].sec = sec;
	vd[0].basetime[CLOCK_MONOTONIC_COARSE].nsec = nsec;
	vd[0].hrtimer_res = hrtimer_resolution;

	if (vd[0].clock_mode) {
		u64 shifted_sec = 1000000000ULL << mono->shift;
		vd[0].cycle_last = mono->cycles_at_update;
		vd[0].max_cycles = mono->clock->max_cycles;
		vd[0].mask = mono->mask;
		vd[0].mult = mono->mult;
		vd[0].shift = mono->shift;
		vd[1].cycle_last = tk->raw.cycles_at_update;
		vd[1].max_cycles = tk->raw.clock->max_cycles;
		vd[1].mask = tk->raw.mask;
		vd[1].mult = tk->raw.mult;
		vd[1].shift = tk->raw.shift;

		sec = static_cast<u64>(tk->real_seconds + tk->real_to_mono.tv_sec);
		nsec = mono->shifted_ns + (static_cast<u64>(tk->real_to_mono.tv_nsec) << mono->shift);
		while (nsec >= shifted_sec) {
			nsec -= shifted_sec;
			sec++;
		}
		vd[0].basetime[CLOCK_MONOTONIC].sec = sec;
		vd[0].basetime[CLOCK_MONOTONIC].nsec = nsec;

		sec += static_cast<u64>(tk->mono_to_boot_ts.tv_sec);
		nsec += static_cast<u64>(tk->mono_to_boot_ts.tv_nsec) << mono->shift;
		while (nsec >= shifted_sec) {
			nsec -= shifted_sec;
			sec++;
		}
		vd[0].basetime[CLOCK_BOOTTIME].sec = sec;
		vd[0].basetime[CLOCK_BOOTTIME].nsec = nsec;

		vd[1].basetime[CLOCK_MONOTONIC_RAW].sec = tk->raw_seconds;
		vd[1].basetime[CLOCK_MONOTONIC_RAW].nsec = tk->raw.shifted_ns;

		vd[0].basetime[CLOCK_TAI].sec = static_cast<u64>(tk->real_seconds + tk->tai_seconds_offset);
		vd[0].basetime[CLOCK_TAI].nsec = mono->shifted_ns;
	}
	vdso_write_end();
}

void update_vsyscall_tz(void)
{
	records()[0].tz_minuteswest = sys_tz.tz_minuteswest;
	records()[0].tz_dsttime = sys_tz.tz_dsttime;
}
