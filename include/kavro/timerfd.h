// timerfd: timers whose expirations are read from a descriptor.
#pragma once

// The realtime clock was set: cancel-on-set timers report it on their next read.
void timerfd_clock_was_set(void);
// After resume: the same check, from a work item.
void timerfd_resume(void);
