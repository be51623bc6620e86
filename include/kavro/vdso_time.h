// The time data user space reads without a system call: two records in
// the vvar page, rewritten on every timekeeping update.
#pragma once

#include <kavro/timekeeper_internal.h>
#include <kavro/types.h>
#include <kavro/vdso_clock_data.h>

// The two records; the architecture may place them in its vvar page.
struct vdso_time_record *vdso_time_records(void);
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
void vdso_write_begin(void);
void vdso_write_end(void);
void vdso_update_begin(unsigned long *flags);
void vdso_update_end(unsigned long flags);
