// Tick-granular timers on the per-processor timer wheel.
#pragma once

#include <kavro/sched.h>
#include <kavro/types.h>

struct timer_link {
	struct timer_link *next;
	struct timer_link **pprev; // empty while the timer is not pending
};

struct timer_list {
	struct timer_link entry;
	unsigned long expires;
	void (*function)(struct timer_list *);
	u32 flags;
};

constexpr u32 TIMER_CPUMASK = 0x0003ffff;
constexpr u32 TIMER_MIGRATING = 0x00040000;
constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;
constexpr u32 TIMER_INIT_FLAGS = TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE;
constexpr u32 TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xffc00000;

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), u32 flags, const char *name,
		    void *key);
inline void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), u32 flags)
{
	init_timer_key(timer, func, flags, nullptr, nullptr);
}
inline bool timer_pending(const struct timer_list *timer) { return __atomic_load_n(&timer->entry.pprev, __ATOMIC_RELAXED) != nullptr; }

int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_local(struct timer_list *timer);
void add_timer_global(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int timer_delete(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int timer_delete_sync(struct timer_list *timer);
int timer_shutdown(struct timer_list *timer);
int timer_shutdown_sync(struct timer_list *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

void update_process_times(int user_tick);
void run_timer_softirq(void);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
void init_timers(void);

// The earliest expiry filed on a processor's wheel (a lower bound).
unsigned long timer_base_next_expiry(unsigned int cpu);

// Sleeping with a timeout.

long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
