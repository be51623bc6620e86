// Host stand-ins for the kernel services that the library calls: the log,
// warnings, panic and the small-object allocator.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavro/bug.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {
char log_buf[1 << 20];
size_t log_len;
int warnings;
int fail_countdown;
long live;

void log_append(const char *s, size_t n)
{
	if (n > sizeof(log_buf) - 1 - log_len)
		n = sizeof(log_buf) - 1 - log_len;
	::memcpy(log_buf + log_len, s, n);
	log_len += n;
	log_buf[log_len] = 0;
}

} // namespace

namespace host {
const char *printk_log() { return log_buf; }
void printk_clear()
{
	log_len = 0;
	log_buf[0] = 0;
	warnings = 0;
}
int warn_count() { return warnings; }
void note_warning() { warnings++; }
void fail_nth_alloc(int n) { fail_countdown = n; }
bool alloc_should_fail()
{
	if (fail_countdown > 0 && --fail_countdown == 0)
		return true;
	return false;
}
long live_allocations() { return live; }
} // namespace host

extern "C" int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vscnprintf(buf, sizeof(buf), fmt, args);
	log_append(buf, n);
	return n;
}

extern "C" int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

extern "C" void __warn_printk(const char *fmt, ...)
{
	va_list args;
	_printk(KERN_WARNING CUT_HERE);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

extern "C" void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	fprintf(stderr, "Kernel panic - not syncing: %s\n", buf);
	abort();
}

void *__kmalloc_noprof(size_t size, gfp_t gfp)
{
	if (host::alloc_should_fail())
		return nullptr;
	if (!size)
		return ZERO_SIZE_PTR;
	void *p = (gfp & __GFP_ZERO) ? calloc(1, size) : malloc(size);
	if (p)
		__atomic_fetch_add(&live, 1, __ATOMIC_RELAXED); // tests may allocate from several threads
	return p;
}

void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *, gfp_t gfp, int, unsigned long)
{
	return __kmalloc_noprof(size, gfp);
}

void kfree(const void *obj)
{
	if (ZERO_OR_NULL_PTR(obj))
		return;
	__atomic_fetch_sub(&live, 1, __ATOMIC_RELAXED);
	free(const_cast<void *>(obj));
}

// The whole allocation is cleared before it goes back.
void kfree_sensitive(const void *p)
{
	if (!ZERO_OR_NULL_PTR(p))
		::memset(const_cast<void *>(p), 0, malloc_usable_size(const_cast<void *>(p)));
	kfree(p);
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = ::strlen(s) + 1;
	char *p = static_cast<char *>(__kmalloc_noprof(len, gfp));
	if (p)
		::memcpy(p, s, len);
	return p;
}

// The host cannot tell read-only kernel data apart, so every copy is real.
const char *kstrdup_const(const char *s, gfp_t gfp) { return kstrdup(s, gfp); }
void kfree_const(const void *x) { kfree(x); }
