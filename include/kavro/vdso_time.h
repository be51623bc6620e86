// The time data user space reads without a system call: two records in
// the vvar page, rewritten on every timekeeping update.
#pragma once

#include <kavro/timekeeper_internal.h>
#include <kavro/types.h>

struct vdso_timestamp {
	u64 sec;
	u64 nsec;
};

struct vdso_time_record {
	u32 seq;
	s32 clock_mode;
	u64 cycle_last;
	u64 max_cycles;
	u64 mask;
	u32 mult;
	u32 shift;
	struct vdso_timestamp basetime[12];
	s32 tz_minuteswest;
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 unused;
} __attribute__((packed));
static_assert(sizeof(struct vdso_time_record) == 248);

// The two records; the architecture may place them in its vvar page.
struct vdso_time_record *vdso_time_records(void);
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
void vdso_write_begin(void);
void vdso_write_end(void);
void vdso_update_begin(unsigned long *flags);
void vdso_update_end(unsigned long flags);
