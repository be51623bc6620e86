// Monotonic time in nanoseconds.
#pragma once

#include <kavro/types.h>

using ktime_t = s64;

constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 USEC_PER_MSEC = 1000;

ktime_t ktime_get(void);

inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return (later - earlier) / NSEC_PER_USEC; }

constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffLL;
constexpr ktime_t KTIME_LIMIT = KTIME_MAX;
constexpr s64 KTIME_SEC_MAX = 9223372036LL;

// a + b, saturated at KTIME_LIMIT.
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
// Division of a signed 64-bit value by a signed 64-bit divisor.
s64 __ktime_divns(ktime_t kt, s64 div);
