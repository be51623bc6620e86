// Timers of the timer wheel, as the deferred-work code uses them, and
// sleeping for a while.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct timer_list {
	struct list_head entry;
	unsigned long expires;
	void (*function)(struct timer_list *timer);
	u32 flags;
};

constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), #timer, nullptr)
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int mod_timer(struct timer_list *timer, unsigned long expires);
int timer_delete(struct timer_list *timer);
int timer_delete_sync(struct timer_list *timer);
inline bool timer_pending(const struct timer_list *timer) { return !list_empty(&timer->entry); }

void msleep(unsigned int msecs);
