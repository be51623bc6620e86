// A task's record of how to restart an interrupted system call: the
// function the restart runs and, for sleeps, what it needs.
#pragma once

#include <kavro/compiler.h>
#ifndef __user
#define __user
#endif
#include <kavro/ktime.h>
#include <kavro/types.h>

struct timespec64;

// Where an interrupted sleep writes the time it had left.
enum timespec_type : int { TT_NONE = 0, TT_NATIVE = 1, TT_COMPAT = 2 };

struct restart_block {
	long (*fn)(struct restart_block *);
	struct {
		int clockid; // for alarm clocks: the alarm type
		enum timespec_type type;
		void __user *rmtp;
		s64 expires; // absolute, in ns of the clock
	} nanosleep;
	struct {
		u32 __user *uaddr;
		u32 val;
		u32 flags;
		u32 bitset;
		s64 time; // absolute
	} futex;
	struct {
		void __user *ufds; // poll: the records, their count and the absolute end time
		int nfds;
		int has_timeout;
		unsigned long tv_sec;
		unsigned long tv_nsec;
	} poll;
};

// The current task's restart record.
struct restart_block *current_restart_block(void);
// The restart of a call that must not be restarted: -4.
long do_no_restart_syscall(struct restart_block *restart);

long hrtimer_nanosleep(ktime_t rqtp, unsigned int mode, int clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts);
