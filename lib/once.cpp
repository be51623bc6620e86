// The out-of-line half of run-once blocks: the locked test of the block's
// done flag, and the deferred switch-off of its guard key.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/jump_label.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/once.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

namespace {

// What the work item needs to switch a key off.
struct once_work {
	struct work_item work;
	struct static_key *key;
	struct module *module;
};
static_assert(sizeof(struct once_work) == 24, "a once_work record is 24 bytes");

DEFINE_SPINLOCK(once_lock);
DEFINE_MUTEX(once_mutex);

} // namespace

void once_deferred(struct work_item *w)
{
	struct once_work *work = container_of(w, struct once_work, work);

	BUG_ON(!static_key_enabled(work->key));
	static_key_disable(work->key);
	module_put(work->module);
	kfree(work);
}

void once_disable_jump(struct static_key *key, struct module *mod)
{
	struct once_work *w = static_cast<struct once_work *>(kmalloc(sizeof(*w), GFP_ATOMIC));

	// Without the record the key stays on: later callers take the locked
	// test and find the block done, which is only slower.
	if (!w)
		return;

	INIT_WORK(&w->work, once_deferred);
	w->key = key;
	w->module = mod;
	// The key lives in the module: keep it until the work has run.
	__module_get(mod);
	queue_work(system_percpu_wq, &w->work);
}

bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		return false;
	}
	// Keep the lock: the caller runs the block and calls __do_once_done.
	return true;
}

void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags, struct module *mod)
{
	*done = true;
	spin_unlock_irqrestore(&once_lock, *flags);
	once_disable_jump(once_key, mod);
}

bool __do_once_sleepable_start(bool *done)
{
	mutex_lock(&once_mutex);
	if (*done) {
		mutex_unlock(&once_mutex);
		return false;
	}
	return true;
}

void __do_once_sleepable_done(bool *done, struct static_key *once_key, struct module *mod)
{
	*done = true;
	mutex_unlock(&once_mutex);
	once_disable_jump(once_key, mod);
}
