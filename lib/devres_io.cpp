// Device-managed I/O mappings, port maps and write-combining reservations:
// each is recorded with the device and undone when its driver unbinds.
#include <kavro/bug.h>
#include <kavro/device.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/io.h>
#include <kavro/printk.h>

namespace {

enum devm_ioremap_type {
	DEVM_IOREMAP = 0,
	DEVM_IOREMAP_UC,
	DEVM_IOREMAP_WC,
	DEVM_IOREMAP_NP, // non-posted: not available on this architecture
};

struct arch_io_memtype_wc_res {
	resource_size_t start;
	resource_size_t size;
};

int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void __iomem *__devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size,
			     enum devm_ioremap_type type)
{
	void __iomem **ptr = static_cast<void __iomem **>(
		devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL));
	void __iomem *addr = nullptr;

	if (!ptr)
		return nullptr;
	switch (type) {
	case DEVM_IOREMAP:
		addr = ioremap(offset, size);
		break;
	case DEVM_IOREMAP_UC:
		addr = ioremap_uc(offset, size);
		break;
	case DEVM_IOREMAP_WC:
		addr = ioremap_wc(offset, size);
		break;
	case DEVM_IOREMAP_NP:
		break;
	}
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void __iomem *__devm_ioremap_resource(struct device *dev, const struct resource *res,
				      enum devm_ioremap_type type)
{
	void __iomem *dest_ptr;
	const char *pretty_name;

	BUG_ON(!dev);
	if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
		int err = dev_err_probe(dev, -EINVAL, "invalid resource %pR\n", res);
		return ERR_PTR<void>(err);
	}
	if (type == DEVM_IOREMAP && (res->flags & IORESOURCE_MEM_NONPOSTED))
		type = DEVM_IOREMAP_NP;

	const resource_size_t size = resource_size(res);
	if (res->name)
		pretty_name = devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name);
	else
		pretty_name = devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
	if (!pretty_name) {
		int err = dev_err_probe(dev, -ENOMEM, "can't generate pretty name for resource %pR\n", res);
		return ERR_PTR<void>(err);
	}
	if (!__devm_request_region(dev, &iomem_resource, res->start, size, pretty_name)) {
		int err = dev_err_probe(dev, -EBUSY, "can't request region for resource %pR\n", res);
		return ERR_PTR<void>(err);
	}
	dest_ptr = __devm_ioremap(dev, res->start, size, type);
	if (!dest_ptr) {
		__devm_release_region(dev, &iomem_resource, res->start, size);
		int err = dev_err_probe(dev, -ENOMEM, "ioremap failed for resource %pR\n", res);
		return ERR_PTR<void>(err);
	}
	return dest_ptr;
}

} // namespace

void devm_ioremap_release(struct device *dev, void *res) { iounmap(*static_cast<void __iomem **>(res)); }

void devm_ioport_map_release(struct device *dev, void *res) { ioport_unmap(*static_cast<void __iomem **>(res)); }

void devm_arch_phys_ac_add_release(struct device *dev, void *res) { arch_phys_wc_del(*static_cast<int *>(res)); }

void devm_arch_io_free_memtype_wc_release(struct device *dev, void *res)
{
	auto *r = static_cast<struct arch_io_memtype_wc_res *>(res);

	arch_io_free_memtype_wc(r->start, r->size);
}

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_UC);
}

void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

void devm_iounmap(struct device *dev, void __iomem *addr)
{
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, const_cast<void *>(addr)));
	iounmap(addr);
}

void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP);
}

void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

// There is no device tree in this configuration.
void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size)
{
	return ERR_PTR<void>(-EINVAL);
}

void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	void __iomem **ptr = static_cast<void __iomem **>(
		devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL));
	void __iomem *addr;

	if (!ptr)
		return nullptr;
	addr = ioport_map(port, nr);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
	ioport_unmap(addr);
	WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size)
{
	int *mtrr = static_cast<int *>(devres_alloc(devm_arch_phys_ac_add_release, sizeof(*mtrr), GFP_KERNEL));
	int ret;

	if (!mtrr)
		return -ENOMEM;
	ret = arch_phys_wc_add(base, size);
	if (ret < 0) {
		devres_free(mtrr);
		return ret;
	}
	*mtrr = ret;
	devres_add(dev, mtrr);
	return ret;
}

int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start, resource_size_t size)
{
	auto *dr = static_cast<struct arch_io_memtype_wc_res *>(
		devres_alloc(devm_arch_io_free_memtype_wc_release, sizeof(struct arch_io_memtype_wc_res), GFP_KERNEL));
	int ret;

	if (!dr)
		return -ENOMEM;
	ret = arch_io_reserve_memtype_wc(start, size);
	if (ret < 0) {
		devres_free(dr);
		return ret;
	}
	dr->start = start;
	dr->size = size;
	devres_add(dev, dr);
	return ret;
}
