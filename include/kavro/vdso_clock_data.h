// The clock data the kernel publishes for the vDSO's time functions: two
// records of 248 bytes at byte 128 of the vvar data page. The kernel's
// timekeeping writes them; the vDSO (a user-mode image) only reads them,
// so this header holds nothing but the layout.
#pragma once

#include <kavro/types.h>

struct vdso_timestamp {
	u64 sec;
	u64 nsec; // shifted left by the record's shift for counter-based clocks
};

struct vdso_time_record {
	u32 seq;        // odd while the kernel updates the record
	s32 clock_mode; // how the counter is read (VDSO_CLOCKMODE_*), 0: no user-mode read
	u64 cycle_last;
	u64 max_cycles; // the largest delta whose product cannot overflow
	u64 mask;
	u32 mult;
	u32 shift;
	struct vdso_timestamp basetime[12]; // by clock id
	s32 tz_minuteswest;
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 unused;
} __attribute__((packed));
static_assert(sizeof(struct vdso_time_record) == 248);

// Where the records lie in the vvar data page.
constexpr unsigned int VDSO_CLOCK_DATA_OFFSET = 128;
// Record 0 serves every clock but the raw one, which record 1 serves.
constexpr unsigned int VDSO_RECORD_RAW = 1;
