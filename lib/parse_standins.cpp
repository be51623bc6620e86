// Services the text helpers call whose owners are not built yet. Each is
// weak, so the real service replaces it without further change.
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/uaccess.h>

// Stand-in until the allocator provides it: a bounded string copy.
__weak char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return kmemdup_nul(s, strnlen(s, max), gfp);
}

// Stand-in until the allocator provides it: a byte copy with a terminator.
__weak char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s || len + 1 == 0)
		return nullptr;
	char *buf = static_cast<char *>(kmalloc(len + 1, gfp));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

// Stand-in until the allocator provides it: a terminated copy of user bytes.
__weak char *memdup_user_nul(const void __user *src, size_t len)
{
	if (len + 1 == 0)
		return ERR_PTR<char>(-ENOMEM);
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!p)
		return ERR_PTR<char>(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR<char>(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

// Stand-in until hardened copies exist: every kernel buffer is accepted.
__weak void __check_object_size(const void *ptr, unsigned long n, bool to_user) {}

// Stand-in until processes exist: no task has an address space to read.
__weak int get_cmdline(struct task_struct *task, char *buffer, int buflen) { return 0; }

namespace {
struct devres_stub {
	dr_release_t release;
	alignas(8) u8 data[];
};
} // namespace

// Stand-in until the driver model exists: the record is allocated with its
// release function; no device is ever removed yet, so none is released.
__weak void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	if (size > static_cast<size_t>(-1) - sizeof(devres_stub))
		return nullptr;
	auto *dr = static_cast<devres_stub *>(kmalloc(sizeof(devres_stub) + size, gfp | __GFP_ZERO));
	if (!dr)
		return nullptr;
	dr->release = release;
	return dr->data;
}

__weak void devres_add(struct device *dev, void *res) {}

__weak void devres_free(void *res)
{
	if (res)
		kfree(reinterpret_cast<u8 *>(res) - offsetof(devres_stub, data));
}
