// The kernel's random-number generator.
#pragma once

#include <kavro/types.h>

// Fills the buffer from the kernel's random generator.
void get_random_bytes(void *buf, size_t len);

// 32 random bits, and a uniformly distributed value below ceil.
u32 get_random_u32(void);
u32 __get_random_u32_below(u32 ceil);
inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }

struct notifier_entry;
// Runs nb's callback at once when the random generator is ready, otherwise
// as soon as it becomes ready.
int execute_with_initialized_rng(struct notifier_entry *nb);
