// The text-search registry. Algorithm providers register their operations;
// users prepare a configuration for an algorithm by name and search with it.
// The registry is changed under its spinlock and read without locks: a
// removed algorithm stays readable until its provider has waited for a
// grace period.
#include <kavro/errno.h>
#include <kavro/module.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/textsearch.h>

namespace {

constinit DEFINE_SPINLOCK(ts_mod_lock);
constinit struct ts_ops *ts_ops_list;

// Looks an algorithm up and pins its module; null when it is not
// registered or its module is going away.
struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;

	rcu_read_lock();
	for (o = rcu_dereference(ts_ops_list); o; o = rcu_dereference(o->next)) {
		if (!strcmp(name, o->name)) {
			if (!try_module_get(o->owner))
				o = nullptr;
			break;
		}
	}
	rcu_read_unlock();
	return o;
}

// The state of a search over one contiguous block, kept in ts_state::cb.
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb));

unsigned int get_linear_data(unsigned int consumed, const u8 **dst,
			     struct ts_config *conf, struct ts_state *state)
{
	struct ts_linear_state *st = reinterpret_cast<struct ts_linear_state *>(state->cb);

	if (consumed < st->len) {
		*dst = static_cast<const u8 *>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

int textsearch_register(struct ts_ops *ops)
{
	int err = -EEXIST;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	spin_lock(&ts_mod_lock);
	struct ts_ops **link = &ts_ops_list;
	for (struct ts_ops *o = ts_ops_list; o; o = o->next) {
		if (!strcmp(ops->name, o->name))
			goto out;
		link = &o->next;
	}
	// Filled in completely before readers can reach it.
	RCU_INIT_POINTER(ops->next, nullptr);
	rcu_assign_pointer(*link, ops);
	err = 0;
out:
	spin_unlock(&ts_mod_lock);
	return err;
}

int textsearch_unregister(struct ts_ops *ops)
{
	int err = -ENOENT;

	spin_lock(&ts_mod_lock);
	for (struct ts_ops **link = &ts_ops_list; *link; link = &(*link)->next) {
		if (*link == ops) {
			// Readers standing on ops still find the rest of the
			// list through its link, which is left as it is.
			rcu_assign_pointer(*link, ops->next);
			err = 0;
			break;
		}
	}
	spin_unlock(&ts_mod_lock);
	return err;
}

struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp)
{
	if (payload > SIZE_MAX - sizeof(struct ts_config))
		return ERR_PTR<struct ts_config>(-ENOMEM);
	void *conf = kzalloc(sizeof(struct ts_config) + payload, gfp);
	if (!conf)
		return ERR_PTR<struct ts_config>(-ENOMEM);
	return static_cast<struct ts_config *>(conf);
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags)
{
	if (len == 0)
		return ERR_PTR<struct ts_config>(-EINVAL);

	struct ts_ops *ops = lookup_ts_algo(algo);
	if (!ops && (flags & TS_AUTOLOAD)) {
		request_module("ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return ERR_PTR<struct ts_config>(-ENOENT);

	struct ts_config *conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR_OR_NULL(conf)) {
		// An algorithm that returns nothing at all ran out of memory.
		long err = conf ? PTR_ERR(conf) : -ENOMEM;

		module_put(ops->owner);
		return ERR_PTR<struct ts_config>(err);
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	struct ts_linear_state *st = reinterpret_cast<struct ts_linear_state *>(state->cb);

	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}
