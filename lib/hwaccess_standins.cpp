// Services the I/O helpers call whose owners are not built yet: device
// names and messages, device-managed strings and records, the memory
// resource tree, the range-register and memory-type services, and interrupt
// affinity notifiers. Each is weak, so the real service replaces it without
// further change.
#include <kavro/device.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/io.h>
#include <kavro/ioport.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

// Stand-in until the driver model exists: devices have no names yet.
__weak const char *dev_name(const struct device *dev) { return ""; }

// Stand-in until the driver model exists: the report goes to the log without the driver and device prefix.
__weak int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	va_list args;
	struct va_format vaf;

	if (err == -ENOMEM)
		return err;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	const char *name = dev_name(dev);
	if (name && *name)
		printk(KERN_ERR "%s: error %pe: %pV", name, ERR_PTR<void>(err), &vaf);
	else
		printk(KERN_ERR "error %pe: %pV", ERR_PTR<void>(err), &vaf);
	va_end(args);
	return err;
}

namespace {
void devm_string_release(struct device *dev, void *res) {}

// The string lives in the record, so it goes with the record.
char *devm_vasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;

	va_copy(aq, ap);
	int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	if (len < 0)
		return nullptr;
	char *p = static_cast<char *>(devres_alloc(devm_string_release, len + 1, gfp));
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	devres_add(dev, p);
	return p;
}
} // namespace

// Stand-in until the driver model exists: the string is kept in a managed record of its own.
__weak char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	char *p = devm_vasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

__weak char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	return s ? devm_kasprintf(dev, gfp, "%s", s) : nullptr;
}

// Stand-in until the driver model exists: devres_add keeps no per-device list, so a record cannot be looked up; it stays allocated like every other record and the call succeeds.
__weak int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	return 0;
}

namespace {
struct claimed_region {
	struct device *dev;
	struct resource *parent;
	struct resource res;
};
constexpr int CLAIMED_MAX = 32;
claimed_region claimed[CLAIMED_MAX];
DEFINE_SPINLOCK(claimed_lock);

void release_region_record(struct device *dev, void *res)
{
	auto *slot = *static_cast<claimed_region **>(res);
	unsigned long flags;

	spin_lock_irqsave(&claimed_lock, flags);
	slot->parent = nullptr;
	spin_unlock_irqrestore(&claimed_lock, flags);
}

int match_region(struct device *dev, void *res, void *match_data)
{
	auto *slot = *static_cast<claimed_region **>(res);
	auto *want = static_cast<struct resource *>(match_data);

	return slot->dev == dev && slot->res.start == want->start && slot->res.end == want->end;
}
} // namespace

__weak struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
					      resource_size_t n, const char *name)
{
	claimed_region **rec;
	claimed_region *slot = nullptr;
	unsigned long flags;
	const resource_size_t end = start + n - 1;

	if (!n || end < start || start < parent->start || end > parent->end)
		return nullptr;
	rec = static_cast<claimed_region **>(devres_alloc(release_region_record, sizeof(*rec), GFP_KERNEL));
	if (!rec)
		return nullptr;
	spin_lock_irqsave(&claimed_lock, flags);
	for (auto &c : claimed) {
		if (!c.parent) {
			if (!slot)
				slot = &c;
		} else if (c.parent == parent && c.res.start <= end && start <= c.res.end) {
			slot = nullptr;
			break;
		}
	}
	if (slot)
		*slot = {dev, parent, {start, end, name, (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY}};
	spin_unlock_irqrestore(&claimed_lock, flags);
	if (!slot) {
		devres_free(rec);
		return nullptr;
	}
	*rec = slot;
	devres_add(dev, rec);
	return &slot->res;
}

__weak void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
				  resource_size_t n)
{
	struct resource want = {start, start + n - 1, nullptr, 0};
	unsigned long flags;

	// Without a per-device record list the table is searched directly.
	spin_lock_irqsave(&claimed_lock, flags);
	for (auto &c : claimed) {
		if (c.parent == parent && c.dev == dev && c.res.start == want.start && c.res.end == want.end) {
			c.parent = nullptr;
			break;
		}
	}
	spin_unlock_irqrestore(&claimed_lock, flags);
	devres_destroy(dev, release_region_record, match_region, &want);
}

// Stand-in until the range registers are managed: no range register is set up, as on a processor without them.
__weak int arch_phys_wc_add(unsigned long base, unsigned long size) { return 0; }
__weak void arch_phys_wc_del(int handle) {}

// Stand-in until memory types are tracked: every range may be write-combining and nothing is recorded.
__weak int arch_io_reserve_memtype_wc(phys_addr_t start, phys_addr_t size) { return 0; }
__weak void arch_io_free_memtype_wc(phys_addr_t start, phys_addr_t size) {}
