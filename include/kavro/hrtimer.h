// High-resolution timers: nanosecond expiry on the monotonic, real, boot
// and TAI clocks, in hard-interrupt or softirq context.
#pragma once

#include <kavro/ktime.h>
#include <kavro/spinlock.h>
#include <kavro/timerqueue.h>
#include <kavro/types.h>

struct hrtimer_clock_base;
struct task_struct;

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

constexpr unsigned int HRTIMER_MODE_ABS = 0x0;
constexpr unsigned int HRTIMER_MODE_REL = 0x1;
constexpr unsigned int HRTIMER_MODE_PINNED = 0x2;
constexpr unsigned int HRTIMER_MODE_SOFT = 0x4;
constexpr unsigned int HRTIMER_MODE_HARD = 0x8;

constexpr u8 HRTIMER_STATE_INACTIVE = 0;
constexpr u8 HRTIMER_STATE_ENQUEUED = 1;

// Clock ids of the clocks hrtimers run on.
#ifdef KAVRO_HOST_TEST
// The C library's clock-id macros carry the same names.
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_MONOTONIC_RAW
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_BOOTTIME
#undef CLOCK_TAI
#endif
constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_MONOTONIC_RAW = 4;
constexpr int CLOCK_REALTIME_COARSE = 5;
constexpr int CLOCK_MONOTONIC_COARSE = 6;
constexpr int CLOCK_BOOTTIME = 7;
constexpr int CLOCK_TAI = 11;

struct hrtimer {
	struct timerqueue_entry node; // expiry: the hard expiry
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base;
	u8 state;
	bool is_rel;
	bool is_soft;
	bool is_hard;
};

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

constexpr unsigned int HRTIMER_MAX_CLOCK_BASES = 8;

struct hrtimer_cpu_base;

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	unsigned int index;
	int clockid;
	unsigned int seq;
	struct hrtimer *running;
	struct timerqueue active;
	ktime_t (*get_time)(void);
	ktime_t offset;
};

struct hrtimer_cpu_base {
	spinlock_word lock;
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set_seq;
	unsigned int hres_active : 1, in_hrtirq : 1, hang_detected : 1, softirq_activated : 1, online : 1;
	u32 nr_events;
	u16 nr_retries;
	u16 nr_hangs;
	u32 max_hang_time;
	ktime_t expires_next;
	struct hrtimer *next_timer;
	ktime_t softirq_expires_next;
	struct hrtimer *softirq_next_timer;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

extern unsigned int hrtimer_resolution;

inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expiry = ktime_add_safe(time, static_cast<ktime_t>(delta));
}
inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->_softexpires = time;
	timer->node.expiry = time;
}
inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expiry; }
inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
inline bool hrtimer_is_queued(const struct hrtimer *timer) { return __atomic_load_n(&timer->state, __ATOMIC_RELAXED) & HRTIMER_STATE_ENQUEUED; }

void hrtimer_init(struct hrtimer *timer, int clock_id, unsigned int mode);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, int clock_id, unsigned int mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, unsigned int mode);
inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, unsigned int mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}
void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, unsigned int mode);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
void hrtimers_resume_local(void);
struct clockevent_device;
void hrtimer_interrupt(struct clockevent_device *dev);
void hrtimer_run_queues(void);
void hrtimer_run_softirq(void);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
// Processor hot-unplug ("hrtimers:dying", on the dying processor): its
// queued timers move to the first active processor.
int hrtimers_cpu_dying(unsigned int dying_cpu);
void hrtimers_init(void);
// This processor's hrtimer state (for diagnostics and tests).
struct hrtimer_cpu_base *hrtimer_this_cpu_base(void);
struct hrtimer_cpu_base *hrtimer_cpu_base_of(unsigned int cpu);

// Sleeping on an hrtimer.
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, unsigned int mode, int clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, unsigned int mode);
int schedule_hrtimeout(ktime_t *expires, unsigned int mode);
