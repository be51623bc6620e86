// Small-object allocation before the page and slab allocators exist: a
// bump allocator over a fixed pool, for kmalloc and for named caches.
// Stand-in until the slab allocator is built: freed memory is not reused.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>

struct kmem_cache {
	const char *name;
	unsigned int size, align;
	slab_flags_t flags;
	void (*ctor)(void *);
};

namespace {
constexpr size_t EARLY_POOL_SIZE = 256 * 1024;
constexpr size_t EARLY_ALIGN = 8;
__aligned(4096) char early_pool[EARLY_POOL_SIZE];
size_t early_used;

bool in_early_pool(const void *p)
{
	auto a = reinterpret_cast<unsigned long>(p);
	auto base = reinterpret_cast<unsigned long>(early_pool);
	return a >= base && a < base + EARLY_POOL_SIZE;
}


extern "C" char __start_rodata[], __end_rodata[];

void *early_alloc_aligned(size_t size, size_t align, gfp_t gfp)
{
	// Align the address itself, not the offset into the pool.
	const unsigned long base = reinterpret_cast<unsigned long>(early_pool);
	const size_t start = ((base + early_used + align - 1) & ~(align - 1)) - base;
	if (size > EARLY_POOL_SIZE || start > EARLY_POOL_SIZE - size)
		return nullptr;
	void *p = early_pool + start;
	early_used = start + size;
	if (gfp & __GFP_ZERO)
		memset(p, 0, size);
	return p;
}

constexpr unsigned MAX_EARLY_CACHES = 64;
struct kmem_cache early_caches[MAX_EARLY_CACHES];
unsigned early_cache_count;
} // namespace

void *__kmalloc_noprof(size_t size, gfp_t gfp)
{
	if (!size)
		return ZERO_SIZE_PTR;
	return early_alloc_aligned(size, EARLY_ALIGN, gfp);
}

void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t gfp, int node, unsigned long caller)
{
	return __kmalloc_noprof(size, gfp);
}

void kfree(const void *obj)
{
	// Nothing to give back in a bump allocator; anything else is a bad free.
	if (ZERO_OR_NULL_PTR(obj) || in_early_pool(obj))
		return;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *p = static_cast<char *>(__kmalloc_noprof(len, gfp));
	if (p)
		memcpy(p, s, len);
	return p;
}

static bool is_kernel_rodata(const void *p)
{
	auto a = reinterpret_cast<unsigned long>(p);
	return a >= reinterpret_cast<unsigned long>(__start_rodata) &&
	       a < reinterpret_cast<unsigned long>(__end_rodata);
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	return is_kernel_rodata(s) ? s : kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata(x))
		kfree(x);
}

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags)
{
	if (early_cache_count == MAX_EARLY_CACHES) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create", name, -ENOMEM);
		return nullptr;
	}
	struct kmem_cache *s = &early_caches[early_cache_count++];
	unsigned align = args && args->align ? args->align : EARLY_ALIGN;
	if ((flags & SLAB_HWCACHE_ALIGN) && align < 64)
		align = 64;
	*s = {name, object_size, align, flags, args ? args->ctor : nullptr};
	return s;
}

void kmem_cache_destroy(struct kmem_cache *s) {}

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfp)
{
	void *p = early_alloc_aligned(s->size, s->align, s->ctor ? 0 : gfp);
	if (p && s->ctor)
		s->ctor(p);
	return p;
}

void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, void *lru, gfp_t gfp)
{
	return kmem_cache_alloc_noprof(s, gfp);
}

void kmem_cache_free(struct kmem_cache *s, void *obj) {}

int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t gfp, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++) {
		p[i] = kmem_cache_alloc_noprof(s, gfp);
		if (!p[i])
			return 0;
	}
	return static_cast<int>(size);
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p) {}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->size; }
