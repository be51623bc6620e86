// Services the text helpers call whose owners are not built yet. Each is
// weak, so the real service replaces it without further change.
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/uaccess.h>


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
