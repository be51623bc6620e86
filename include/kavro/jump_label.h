// Static keys: switches for rarely changed branches. A key's enabled count
// is positive while the guarded code path is on.
#pragma once

#include <kavro/atomic.h>

struct static_key {
	atomic_t enabled;
};

#define STATIC_KEY_INIT_TRUE {ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0)}
#define DEFINE_STATIC_KEY_TRUE(name) struct static_key name = STATIC_KEY_INIT_TRUE
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key name = STATIC_KEY_INIT_FALSE

// True once the key machinery is set up at start-up.
extern bool static_key_initialized;

inline bool static_key_enabled(const struct static_key *key) { return atomic_read(&key->enabled) > 0; }
// The branch tests: the code path guarded by the key is on.
inline bool static_branch_likely(const struct static_key *key) { return likely(static_key_enabled(key)); }
inline bool static_branch_unlikely(const struct static_key *key) { return unlikely(static_key_enabled(key)); }

// Switch a key on (count 1) or off (count 0); callable after start-up.
void static_key_enable(struct static_key *key);
void static_key_disable(struct static_key *key);
