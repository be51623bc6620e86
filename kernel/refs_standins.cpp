// Services that the reference counts, per-CPU counters and run-once blocks
// call before their owners are built. Weak: the real routines replace them.
#include <kavro/bug.h>
#include <kavro/jump_label.h>
#include <kavro/module.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

// Stand-in until the module loader exists: everything is built in, and built-in code keeps no references.
__weak void __module_get(struct module *mod) {}

// Stand-in until code patching exists: a key is only its count, usable from the start.
__weak bool static_key_initialized = true;

// Stand-in until code patching exists: switching a key only changes its count.
__weak void static_key_enable(struct static_key *key)
{
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_enable", key);
	if (atomic_read(&key->enabled) > 0) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
		return;
	}
	atomic_set(&key->enabled, 1);
}

// Stand-in until code patching exists: switching a key only changes its count.
__weak void static_key_disable(struct static_key *key)
{
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_disable", key);
	if (atomic_read(&key->enabled) != 1) {
		WARN_ON_ONCE(1);
		return;
	}
	atomic_set(&key->enabled, 0);
}
