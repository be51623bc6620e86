// Host stand-ins for RCU and slab caches (the kernel's own spinlocks are
// compiled into the host library).
//
// RCU callbacks wait until a test declares a grace period
// (host::rcu_grace_period()), so that AddressSanitizer catches a reader that
// uses an object after its retirement. Slab caches allocate each object on
// its own from the C library, aligned and constructed as the cache says,
// and share the allocation-failure injection of the host layer.
#include <stdlib.h>
#include <string.h>

#include <kavro/bug.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {
struct rcu_callback *rcu_pending_head;
struct rcu_callback **rcu_pending_tail = &rcu_pending_head;
long rcu_queued;

struct kfree_rcu_record {
	struct rcu_callback head;
	void *ptr;
};
} // namespace

void call_rcu(struct rcu_callback *head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	*rcu_pending_tail = head;
	rcu_pending_tail = &head->next;
	rcu_queued++;
}

static void kfree_rcu_cb(struct rcu_callback *head)
{
	auto *rec = reinterpret_cast<struct kfree_rcu_record *>(head);
	kfree(rec->ptr);
	free(rec);
}

// The object's own record is left alone: a side record carries the object.
void kvfree_call_rcu(struct rcu_callback *, void *ptr)
{
	auto *rec = static_cast<struct kfree_rcu_record *>(malloc(sizeof(struct kfree_rcu_record)));
	rec->ptr = ptr;
	call_rcu(&rec->head, kfree_rcu_cb);
}

namespace host {
long rcu_grace_period()
{
	long ran = 0;
	while (rcu_pending_head) {
		struct rcu_callback *list = rcu_pending_head;
		rcu_pending_head = nullptr;
		rcu_pending_tail = &rcu_pending_head;
		while (list) {
			struct rcu_callback *next = list->next;
			list->func(list);
			list = next;
			ran++;
		}
	}
	rcu_queued = 0;
	return ran;
}
long rcu_pending() { return rcu_queued; }
} // namespace host

void synchronize_rcu() { host::rcu_grace_period(); }

// The host's grace periods need no per-processor state, so RCU's hot-plug
// steps have nothing to do; programs that build the tree code get its own.
__attribute__((weak)) int rcutree_prepare_cpu(unsigned int) { return 0; }
__attribute__((weak)) int rcutree_dead_cpu(unsigned int) { return 0; }
__attribute__((weak)) int rcutree_dying_cpu(unsigned int) { return 0; }
__attribute__((weak)) int rcutree_online_cpu(unsigned int) { return 0; }
__attribute__((weak)) int rcutree_offline_cpu(unsigned int) { return 0; }
void rcu_barrier() { host::rcu_grace_period(); }

struct kmem_cache {
	const char *name;
	unsigned int size, align;
	slab_flags_t flags;
	void (*ctor)(void *);
	long live;
};

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags)
{
	auto *s = static_cast<struct kmem_cache *>(calloc(1, sizeof(struct kmem_cache)));
	if (!s) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create", name, -12);
		return nullptr;
	}
	s->name = name;
	s->size = object_size;
	s->align = args && args->align ? args->align : 8;
	if (flags & SLAB_HWCACHE_ALIGN && s->align < 64)
		s->align = 64;
	s->flags = flags;
	s->ctor = args ? args->ctor : nullptr;
	return s;
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	WARN(s->live, "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
	free(s);
}

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfp)
{
	if (host::alloc_should_fail())
		return nullptr;
	size_t sz = (s->size + s->align - 1) / s->align * s->align;
	void *p = aligned_alloc(s->align, sz ? sz : s->align);
	if (!p)
		return nullptr;
	if (s->ctor)
		s->ctor(p);
	else if (gfp & __GFP_ZERO)
		memset(p, 0, s->size);
	s->live++;
	return p;
}

void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, void *, gfp_t gfp) { return kmem_cache_alloc_noprof(s, gfp); }

void kmem_cache_free(struct kmem_cache *s, void *obj)
{
	if (!obj)
		return;
	s->live--;
	free(obj);
}

int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t gfp, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++) {
		p[i] = kmem_cache_alloc_noprof(s, gfp);
		if (!p[i]) {
			kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return static_cast<int>(size);
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++)
		kmem_cache_free(s, p[i]);
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->size; }

namespace host {
long kmem_cache_live(struct kmem_cache *s) { return s->live; }
} // namespace host
