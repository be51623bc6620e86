// The logical port registry: placement of memory-mapped and indirect
// ranges, its refusals, and the translations between ports and host
// addresses.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <kavro/errno.h>
#include <kavro/logic_pio.h>
#include "host_layer.h"

namespace {
fwnode_handle *node(int n) { return reinterpret_cast<fwnode_handle *>(0x1000 + 16 * n); }

u32 dummy_in(void *, unsigned long, size_t) { return 0; }
const logic_pio_host_ops ops = {dummy_in, nullptr, nullptr, nullptr};

class LogicPioTest : public ::testing::Test {
protected:
	void SetUp() override { host::printk_clear(); }
	void TearDown() override
	{
		for (auto *r : registered)
			logic_pio_unregister_range(r);
		for (auto *r : owned)
			delete r;
	}
	logic_pio_range *range(int n, u32 flags, u64 host_start, u64 size)
	{
		auto *r = new logic_pio_range{};
		r->fwnode = node(n);
		r->flags = flags;
		r->host_start = host_start;
		r->size = size;
		r->ops = flags == LOGIC_PIO_INDIRECT ? &ops : nullptr;
		owned.push_back(r);
		return r;
	}
	int reg(logic_pio_range *r)
	{
		int ret = logic_pio_register_range(r);
		if (!ret)
			registered.push_back(r);
		return ret;
	}
	void unreg(logic_pio_range *r)
	{
		logic_pio_unregister_range(r);
		std::erase(registered, r);
	}
	std::vector<logic_pio_range *> owned, registered;
};

TEST_F(LogicPioTest, RefusesIncompleteRanges)
{
	EXPECT_EQ(logic_pio_register_range(nullptr), -EINVAL);
	auto *no_node = range(1, LOGIC_PIO_CPU_MMIO, 0x1000, 0x100);
	no_node->fwnode = nullptr;
	EXPECT_EQ(reg(no_node), -EINVAL);
	EXPECT_EQ(reg(range(2, LOGIC_PIO_CPU_MMIO, 0x1000, 0)), -EINVAL);
	auto *no_ops = range(3, LOGIC_PIO_INDIRECT, 0, 1);
	no_ops->ops = nullptr;
	EXPECT_EQ(reg(no_ops), -EINVAL);
	EXPECT_EQ(reg(range(4, 7, 0, 1)), -EINVAL);
	EXPECT_EQ(find_io_range_by_fwnode(node(2)), nullptr);
}

TEST_F(LogicPioTest, MemoryMappedRangesArePackedFromZero)
{
	auto *a = range(1, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0x1000);
	auto *b = range(2, LOGIC_PIO_CPU_MMIO, 0xe0002000, 0x800);
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);
	EXPECT_EQ(a->port_start, 0u);
	EXPECT_EQ(b->port_start, 0x1000u);
	EXPECT_EQ(find_io_range_by_fwnode(node(2)), b);
	// The same node again: -EEXIST, nothing changes.
	EXPECT_EQ(reg(range(2, LOGIC_PIO_CPU_MMIO, 0xf0000000, 0x10)), -EEXIST);

	// Host windows may touch at the end of an old one but not overlap it; one
	// that ends exactly where an old one starts counts as overlapping.
	struct {
		u64 start, size;
		int ret;
	} cases[] = {
		{0xe0000800, 0x100, -EFAULT},
		{0xdffff000, 0x2000, -EFAULT},
		{0xdffff000, 0x1000, -EFAULT},
		{0xe0002800, 0x100, 0},
	};
	int n = 10;
	for (auto &c : cases)
		EXPECT_EQ(reg(range(n++, LOGIC_PIO_CPU_MMIO, c.start, c.size)), c.ret) << std::hex << c.start;
	EXPECT_EQ(registered.back()->port_start, 0x1800u);

	EXPECT_EQ(logic_pio_to_hwaddr(0x10), 0xe0000010u);
	EXPECT_EQ(logic_pio_to_hwaddr(0x17ff), 0xe00027ffu);
	EXPECT_EQ(logic_pio_trans_cpuaddr(0xe0002004), 0x1004u);
	EXPECT_STREQ(host::printk_log(), "");
	EXPECT_EQ(logic_pio_trans_cpuaddr(0xe0001000), ~0UL);
	EXPECT_NE(std::string(host::printk_log()).find("\0013LOGIC PIO: addr 0x00000000e0001000 not registered in io_range_list\n"),
		  std::string::npos)
		<< host::printk_log();
}

TEST_F(LogicPioTest, OversizedMemoryRangeIsCutOnlyAtZero)
{
	auto *big = range(1, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0x20000);
	ASSERT_EQ(reg(big), 0);
	EXPECT_EQ(big->port_start, 0u);
	EXPECT_EQ(big->size, 0x10000u);
	EXPECT_STREQ(host::printk_log(), "\0014LOGIC PIO: Requested IO range too big, new size set to 64K\n");
	unreg(big);

	auto *small = range(2, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0x1000);
	ASSERT_EQ(reg(small), 0);
	EXPECT_EQ(reg(range(3, LOGIC_PIO_CPU_MMIO, 0xf0000000, 0x10000)), -E2BIG);
	auto *rest = range(4, LOGIC_PIO_CPU_MMIO, 0xf0000000, 0xf000);
	EXPECT_EQ(reg(rest), 0);
	EXPECT_EQ(rest->port_start + rest->size - 1, 0xffffu);
}

TEST_F(LogicPioTest, IndirectRangesStartAtTheTopPort)
{
	EXPECT_EQ(reg(range(1, LOGIC_PIO_INDIRECT, 0, 2)), -E2BIG);
	auto *one = range(2, LOGIC_PIO_INDIRECT, 0x60, 1);
	ASSERT_EQ(reg(one), 0);
	EXPECT_EQ(one->port_start, 0xffffu);
	EXPECT_EQ(reg(range(3, LOGIC_PIO_INDIRECT, 0, 1)), -E2BIG);
	EXPECT_EQ(logic_pio_to_hwaddr(0xffff), 0x60u);

	EXPECT_EQ(logic_pio_trans_hwaddr(node(2), 0x60, 1), 0xffffUL);
	host::printk_clear();
	EXPECT_EQ(logic_pio_trans_hwaddr(node(2), 0x60, 2), ~0UL);
	EXPECT_STREQ(host::printk_log(),
		     "\0013LOGIC PIO: resource size 0x0000000000000002 cannot fit in IO range size 0x0000000000000001\n");
	host::printk_clear();
	EXPECT_EQ(logic_pio_trans_hwaddr(node(9), 0, 1), ~0UL);
	EXPECT_STREQ(host::printk_log(), "\0013LOGIC PIO: IO range not found or invalid\n");
}

TEST_F(LogicPioTest, KindsNeverShareAPort)
{
	// A full memory-mapped space leaves no port for an indirect range.
	auto *full = range(1, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0x10000);
	ASSERT_EQ(reg(full), 0);
	EXPECT_EQ(reg(range(2, LOGIC_PIO_INDIRECT, 0, 1)), -E2BIG);
	EXPECT_EQ(logic_pio_to_hwaddr(0xffff), 0xe000ffffu);
	unreg(full);

	// And an indirect range at the top keeps memory-mapped ones below it.
	ASSERT_EQ(reg(range(3, LOGIC_PIO_INDIRECT, 0x60, 1)), 0);
	EXPECT_EQ(reg(range(4, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0x10000)), -E2BIG);
	auto *below = range(5, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0xffff);
	ASSERT_EQ(reg(below), 0);
	EXPECT_EQ(logic_pio_to_hwaddr(0xfffe), 0xe000fffeu);
	EXPECT_EQ(logic_pio_to_hwaddr(0xffff), 0x60u);
	// The memory-mapped node is not an indirect one.
	EXPECT_EQ(logic_pio_trans_hwaddr(node(5), 0xe0000000, 1), ~0UL);
}

TEST_F(LogicPioTest, UnknownPortsAndUnregistration)
{
	EXPECT_EQ(logic_pio_to_hwaddr(0x1234), ~0ULL);
	EXPECT_STREQ(host::printk_log(), "\0013LOGIC PIO: PIO entry token 0x1234 invalid\n");
	auto *a = range(1, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0x100);
	ASSERT_EQ(reg(a), 0);
	EXPECT_EQ(logic_pio_to_hwaddr(0xff), 0xe00000ffu);
	unreg(a);
	EXPECT_EQ(find_io_range_by_fwnode(node(1)), nullptr);
	EXPECT_EQ(logic_pio_to_hwaddr(0xff), ~0ULL);
	// Its ports can be given out again.
	auto *b = range(2, LOGIC_PIO_CPU_MMIO, 0xe0000000, 0x100);
	ASSERT_EQ(reg(b), 0);
	EXPECT_EQ(b->port_start, 0u);
}
} // namespace
