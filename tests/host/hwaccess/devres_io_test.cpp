// Device-managed mappings, port maps and write-combining reservations:
// records are added only on success, undone when the device goes, and
// removed by the explicit unmaps. This program keeps real per-device
// records, so that release on unbind can be checked.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <kavro/device.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/io.h>
#include <kavro/ioport.h>
#include <kavro/slab.h>
#include "host_layer.h"
#include "hwaccess_services.h"

struct device {
	const char *name;
};

namespace {
struct test_devres {
	struct device *dev;
	dr_release_t release;
	alignas(8) unsigned char data[64];
};
std::vector<test_devres *> records;

test_devres *record_of(void *res)
{
	return reinterpret_cast<test_devres *>(static_cast<unsigned char *>(res) - offsetof(test_devres, data));
}

// The driver unbinds: records are released newest first.
void release_device(struct device *dev)
{
	for (auto it = records.rbegin(); it != records.rend();) {
		test_devres *dr = *it;
		if (dr->dev == dev) {
			dr->release(dev, dr->data);
			kfree(dr);
			it = decltype(it)(records.erase(std::next(it).base()));
		} else {
			++it;
		}
	}
}

int records_of(struct device *dev, dr_release_t release = nullptr)
{
	int n = 0;
	for (auto *dr : records)
		n += dr->dev == dev && (!release || dr->release == release);
	return n;
}

// The range-register and memory-type services, with answers set by the tests.
int wc_add_result;
std::vector<int> wc_deleted;
int memtype_result;
std::vector<std::pair<u64, u64>> memtype_freed;
} // namespace

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	if (size > sizeof(test_devres::data))
		return nullptr;
	auto *dr = static_cast<test_devres *>(kzalloc(sizeof(test_devres), gfp));
	if (!dr)
		return nullptr;
	dr->release = release;
	return dr->data;
}

void devres_add(struct device *dev, void *res)
{
	test_devres *dr = record_of(res);
	dr->dev = dev;
	records.push_back(dr);
}

void devres_free(void *res)
{
	if (res)
		kfree(record_of(res));
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	for (auto *dr : records)
		if (dr->dev == dev && dr->release == release && (!match || match(dev, dr->data, match_data)))
			return dr->data;
	return nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_find(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	test_devres *dr = record_of(res);
	std::erase(records, dr);
	kfree(dr);
	return 0;
}

const char *dev_name(const struct device *dev) { return dev->name; }

int arch_phys_wc_add(unsigned long base, unsigned long size) { return wc_add_result; }
void arch_phys_wc_del(int handle) { wc_deleted.push_back(handle); }
int arch_io_reserve_memtype_wc(phys_addr_t start, phys_addr_t size) { return memtype_result; }
void arch_io_free_memtype_wc(phys_addr_t start, phys_addr_t size) { memtype_freed.emplace_back(start, size); }

namespace {
constexpr unsigned long PHYS = host::DEVICE_PHYS;

class DevresIoTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::iomap_reset();
		host::printk_clear();
		live = host::live_allocations();
		wc_add_result = memtype_result = 0;
		wc_deleted.clear();
		memtype_freed.clear();
	}
	void TearDown() override
	{
		release_device(&dev);
		release_device(&other);
		EXPECT_EQ(records.size(), 0u);
		EXPECT_EQ(host::live_iomaps(), 0);
		EXPECT_EQ(host::live_allocations(), live);
	}
	struct device dev = {"dev0"};
	struct device other = {"dev1"};
	long live = 0;
};

TEST_F(DevresIoTest, MappingsGoWithTheDevice)
{
	void *a = devm_ioremap(&dev, PHYS, 0x100);
	void *b = devm_ioremap_uc(&dev, PHYS + 0x1000, 0x100);
	void *c = devm_ioremap_wc(&dev, PHYS + 0x2000, 0x100);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(static_cast<unsigned char *>(c), host::device_memory() + 0x2000);
	EXPECT_EQ(host::live_iomaps(0), 1);
	EXPECT_EQ(host::live_iomaps(1), 1);
	EXPECT_EQ(host::live_iomaps(2), 1);
	EXPECT_EQ(records_of(&dev, devm_ioremap_release), 3);

	// A mapping that fails leaves no record.
	EXPECT_EQ(devm_ioremap(&dev, 0x1000, 0x100), nullptr);
	EXPECT_EQ(records_of(&dev), 3);
	host::fail_nth_alloc(1);
	EXPECT_EQ(devm_ioremap(&dev, PHYS, 0x10), nullptr);
	EXPECT_EQ(host::live_iomaps(), 3);

	devm_iounmap(&dev, b);
	EXPECT_EQ(host::live_iomaps(1), 0);
	EXPECT_EQ(records_of(&dev), 2);
	release_device(&dev);
	EXPECT_EQ(host::live_iomaps(), 0);
	EXPECT_EQ(host::bad_iounmaps(), 0);
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(DevresIoTest, UnmapWithoutRecordWarnsAndStillUnmaps)
{
	void *m = devm_ioremap(&dev, PHYS, 0x100);
	ASSERT_NE(m, nullptr);
	devm_iounmap(&other, m); // the record belongs to another device
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(host::live_iomaps(), 0);
	EXPECT_EQ(records_of(&dev), 1);
	// The stale record must not unmap again on unbind: it names the same address.
	std::erase_if(records, [&](test_devres *dr) {
		if (dr->dev != &dev)
			return false;
		kfree(dr);
		return true;
	});
}

TEST_F(DevresIoTest, ResourceMappingErrors)
{
	struct resource io = {0x3f8, 0x3ff, "uart", IORESOURCE_IO};
	struct resource np = {PHYS, PHYS + 0xff, "np", IORESOURCE_MEM | IORESOURCE_MEM_NONPOSTED};
	struct resource outside = {0x1000, 0x1fff, "low", IORESOURCE_MEM};

	void *p = devm_ioremap_resource(&dev, nullptr);
	EXPECT_EQ(PTR_ERR(p), -EINVAL);
	p = devm_ioremap_resource(&dev, &io);
	EXPECT_EQ(PTR_ERR(p), -EINVAL);
	std::string log = host::printk_log();
	EXPECT_NE(log.find("\0013"), std::string::npos);
	EXPECT_NE(log.find("error -EINVAL: invalid resource "), std::string::npos) << log;
	EXPECT_NE(log.find("[io  0x03f8-0x03ff]"), std::string::npos) << log;

	// Non-posted memory cannot be mapped here; the region is given back and
	// -ENOMEM is not printed.
	host::printk_clear();
	p = devm_ioremap_resource(&dev, &np);
	EXPECT_EQ(PTR_ERR(p), -ENOMEM);
	p = devm_ioremap_resource(&dev, &outside);
	EXPECT_EQ(PTR_ERR(p), -ENOMEM);
	EXPECT_STREQ(host::printk_log(), "");
	// Write-combining ignores the non-posted flag, and the region is free again.
	p = devm_ioremap_resource_wc(&dev, &np);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(host::live_iomaps(2), 1);

	EXPECT_EQ(PTR_ERR(devm_of_iomap(&dev, nullptr, 0, nullptr)), -EINVAL);
}

TEST_F(DevresIoTest, ResourceRegionsConflict)
{
	struct resource regs = {PHYS + 0x100, PHYS + 0x1ff, "regs", IORESOURCE_MEM};
	struct resource overlap = {PHYS + 0x1f0, PHYS + 0x2ff, nullptr, IORESOURCE_MEM};

	void *p = devm_ioremap_resource(&dev, &regs);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(static_cast<unsigned char *>(p), host::device_memory() + 0x100);
	// The mapping, the pretty name "dev0 regs" and the region.
	EXPECT_EQ(records_of(&dev), 3);

	void *q = devm_ioremap_resource(&other, &overlap);
	EXPECT_EQ(PTR_ERR(q), -EBUSY);
	std::string log = host::printk_log();
	EXPECT_NE(log.find("error -EBUSY: can't request region for resource [mem "), std::string::npos) << log;

	// Once the first device is gone its region is free.
	release_device(&dev);
	q = devm_ioremap_resource(&other, &overlap);
	EXPECT_FALSE(IS_ERR(q));

	// A name that cannot be made: -ENOMEM, nothing printed, nothing kept.
	release_device(&other);
	host::printk_clear();
	host::fail_nth_alloc(1);
	q = devm_ioremap_resource(&other, &overlap);
	EXPECT_EQ(PTR_ERR(q), -ENOMEM);
	EXPECT_STREQ(host::printk_log(), "");
	EXPECT_EQ(records_of(&other), 0);
}

TEST_F(DevresIoTest, PortMaps)
{
	void *c = devm_ioport_map(&dev, 0x3f8, 8);
	EXPECT_EQ(c, reinterpret_cast<void *>(0x103f8));
	EXPECT_EQ(devm_ioport_map(&dev, 0x10000, 1), nullptr);
	EXPECT_EQ(records_of(&dev, devm_ioport_map_release), 1);
	devm_ioport_unmap(&dev, c);
	EXPECT_EQ(records_of(&dev), 0);
	EXPECT_EQ(host::warn_count(), 0);
	devm_ioport_unmap(&dev, c);
	EXPECT_EQ(host::warn_count(), 1);
}

TEST_F(DevresIoTest, WriteCombiningReservations)
{
	wc_add_result = 1003;
	EXPECT_EQ(devm_arch_phys_wc_add(&dev, 0xe0000000, 0x100000), 1003);
	wc_add_result = -EINVAL;
	EXPECT_EQ(devm_arch_phys_wc_add(&dev, 0xe0000000, 0x100000), -EINVAL);
	EXPECT_EQ(records_of(&dev, devm_arch_phys_ac_add_release), 1);

	EXPECT_EQ(devm_arch_io_reserve_memtype_wc(&dev, 0x100000000ULL, 0x2000), 0);
	memtype_result = -EBUSY;
	EXPECT_EQ(devm_arch_io_reserve_memtype_wc(&dev, 0x5000, 0x1000), -EBUSY);
	EXPECT_EQ(records_of(&dev, devm_arch_io_free_memtype_wc_release), 1);

	host::fail_nth_alloc(1);
	EXPECT_EQ(devm_arch_phys_wc_add(&dev, 0, 0x1000), -ENOMEM);
	host::fail_nth_alloc(1);
	EXPECT_EQ(devm_arch_io_reserve_memtype_wc(&dev, 0, 0x1000), -ENOMEM);

	release_device(&dev);
	EXPECT_EQ(wc_deleted, std::vector<int>{1003});
	ASSERT_EQ(memtype_freed.size(), 1u);
	EXPECT_EQ(memtype_freed[0].first, 0x100000000ULL);
	EXPECT_EQ(memtype_freed[0].second, 0x2000u);
}
} // namespace
