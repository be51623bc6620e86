// POSIX clocks and timers: the operation table behind every clock id, the
// per-process timers, the interval timers and the CPU-time clocks.
#pragma once

#include <kavro/alarmtimer.h>
#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/time64.h>
#include <kavro/timerqueue.h>
#include <kavro/types.h>

struct k_itimer;
struct kernel_timex;
struct pid;
struct siginfo;
struct sigqueue;
struct task_struct;
struct thread_group_struct;

#ifdef KAVRO_HOST_TEST
// The C library's macros carry the same names.
#undef TIMER_ABSTIME
#undef CLOCK_PROCESS_CPUTIME_ID
#undef CLOCK_THREAD_CPUTIME_ID
#undef CLOCK_REALTIME_ALARM
#undef CLOCK_BOOTTIME_ALARM
#undef MAX_CLOCKS
#endif

// Bit 0 of the flags of timer_settime and clock_nanosleep: absolute time.
constexpr int TIMER_ABSTIME = 0x01;

// Clock ids of the table beyond the hrtimer clocks (<kavro/hrtimer.h>).
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr int MAX_CLOCKS = 16;

#ifndef KAVRO_HOST_TEST // the C library declares these in host programs
// Delivery modes of a timer (sigevent notify).
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;
#endif

// The operations of one clock id; an empty slot means not supported.
struct clock_id_ops {
	int (*clock_getres)(int which_clock, struct timespec64 *tp);
	int (*clock_set)(int which_clock, const struct timespec64 *tp);
	int (*clock_get_timespec)(int which_clock, struct timespec64 *tp);
	ktime_t (*clock_get_ktime)(int which_clock);
	int (*clock_adj)(int which_clock, struct kernel_timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	long (*nsleep)(int which_clock, int flags, const struct timespec64 *rqtp);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
			 struct itimerspec64 *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
	void (*timer_rearm)(struct k_itimer *timr);
	s64 (*timer_forward)(struct k_itimer *timr, ktime_t now);
	ktime_t (*timer_remaining)(struct k_itimer *timr, ktime_t now);
	int (*timer_try_to_cancel)(struct k_itimer *timr);
	void (*timer_arm)(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
	void (*timer_wait_running)(struct k_itimer *timr);
};

// The CPU-time part of a timer: the queue node with its absolute expiry
// sample (0: disarmed), the queue it is on (or null), the measured thread
// or process, its place on a firing list, the firing state (1 collected,
// -1 taken over by timer_settime) and the task expiring it; a sleep's
// timer has the sleeping task instead of a signal.
struct cpu_timer {
	struct timerqueue_entry node;
	struct timerqueue *head;
	struct pid *pid;
	struct list_head elist;
	int firing;
	struct task_struct *handling;
	struct task_struct *sleeper;
};

// One POSIX timer of a process.
struct k_itimer {
	struct list_head list;      // the owning process's timers
	struct list_head hash_link; // the global id hash
	spinlock_word it_lock;
	const struct clock_id_ops *kclock;
	int it_clock;
	int it_id;
	int it_active;
	s64 it_overrun;
	s64 it_overrun_last;
	int it_requeue_pending;
	int it_sigev_notify;
	ktime_t it_interval;
	struct thread_group_struct *it_signal; // the owner while the timer is valid
	struct thread_group_struct *it_owner;  // the owner, the id hash's key
	struct pid *it_pid;
	struct sigqueue *sigq;
	union {
		struct hrtimer timer;
		struct cpu_timer cpu;
		struct {
			struct alarm alarmtimer;
		} alarm;
	} it;
	struct rcu_callback rcu;
};

#ifndef KAVRO_HOST_TEST
// Interval timer selectors.
constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;
#endif

// CPU sample kinds (the low two bits of a CPU clock id).
constexpr int CPUCLOCK_PROF = 0;
constexpr int CPUCLOCK_VIRT = 1;
constexpr int CPUCLOCK_SCHED = 2;

// The CPU-time expiries of a thread or a process, per sample kind: the
// next expiry (all ones: nothing armed; 0: recompute at the next check)
// and the armed timers, earliest first.
constexpr int CPUCLOCK_MAX = 3;
struct posix_cputimer_base {
	u64 nextevt;
	struct timerqueue tqhead;
};
struct posix_cputimers {
	struct posix_cputimer_base bases[CPUCLOCK_MAX];
};
// A new process's set: nothing armed, except a finite CPU limit (seconds),
// which arms the profiling expiry and starts group timing.
void posix_cputimers_group_init(struct thread_group_struct *sig, unsigned long cpu_limit);
// Arms a process-wide expiry for the interval timers (kind 0 or 1): a
// nonzero *newval relative to now becomes absolute; *oldval (when given)
// absolute becomes the time left. Handler lock held.
void set_process_cpu_timer(struct task_struct *tsk, int clkid, u64 *newval, u64 *oldval);
// The task's expiry work record and thread timer set, cleared for a new
// task.
void clear_posix_cputimers_work(struct task_struct *p);
// Thread and process exit: every timer still queued on the task's (the
// process's) queues is left disarmed but valid.
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);

// Sets up the timer fields of a new process's group record.
void posix_timers_group_init(struct thread_group_struct *sig);
// The real interval timer's callback: SIGALRM to the process.
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
// Arms or disarms an interval timer: 0 or -EINVAL.
int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue);
// Deletes every POSIX timer of the task's process (its last thread exits).
void exit_itimers(struct task_struct *tsk);
// Called by the signal layer, without the handler lock, when it dequeues a
// timer's signal: re-arms a periodic timer and fills in the overrun count.
void posixtimer_rearm(struct siginfo *info);
// Called by the signal layer, with the handler lock held, when it dequeues
// SIGALRM: restarts a periodic real interval timer.
void itimer_real_dequeued(struct thread_group_struct *sig);
// Queues the timer's signal (lock held): 1 when the target ignores it.
int posix_timer_queue_signal(struct k_itimer *timr);
// The generic timer operations (shared by clock tables): the setting's
// interval and overrun reset, and set, get and delete.
void posix_timer_set_common(struct k_itimer *timer, const struct itimerspec64 *new_setting);
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting);
void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting);
int common_timer_del(struct k_itimer *timer);
// clock_nanosleep through the clock table: whether the clock can be slept
// on (0, -EINVAL for no such clock, -EOPNOTSUPP for a clock without
// sleeps), and the sleep itself.
int posix_clock_nsleep_check(int which_clock);
long posix_clock_nsleep(int which_clock, int flags, const struct timespec64 *rqtp);
// Adjusts a clock: its result, -EINVAL or -EOPNOTSUPP.
int do_clock_adjtime(int which_clock, struct kernel_timex *ktx);

// CPU-time clocks: a process's running CPU totals (profiling, virtual,
// scheduler), and the operation tables of the CPU clock ids.
void thread_group_sample_cputime(struct task_struct *tsk, u64 *samples);
extern const struct clock_id_ops clock_posix_cpu;
extern const struct clock_id_ops clock_process;
extern const struct clock_id_ops clock_thread;
// The alarm clock ids (realtime and boot-time alarms).
extern const struct clock_id_ops alarm_clock;
