// The port-or-memory accessor family, block moves to and from device
// memory, and signature checks, against the host layer's port space and
// logged memory-mapped accesses.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include <kavro/io.h>
#include <kavro/string.h>
#include "host_layer.h"
#include "hwaccess_services.h"

namespace {
struct access {
	bool port, write;
	int size;
	unsigned long addr;
	u32 value;
	bool operator==(const access &o) const = default;
};

std::vector<access> io_log()
{
	std::vector<access> v;
	for (int i = 0; i < host::io_log_count(); i++) {
		const host::io_access &a = host::io_log(i);
		v.push_back({a.port, a.write, a.size, a.addr, a.value});
	}
	return v;
}

void *cookie(unsigned long port) { return reinterpret_cast<void *>(PIO_OFFSET + port); }

class IomapTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::io_reset();
		host::iomap_reset();
		host::printk_clear();
	}
	alignas(16) unsigned char dev[64] = {};
	unsigned long at(int off) { return reinterpret_cast<unsigned long>(dev + off); }
};

TEST_F(IomapTest, AddressClassesChooseThePath)
{
	host::set_port(0, 0x5a);
	host::set_port(0xffff, 0xa5);
	EXPECT_EQ(ioread8(cookie(0)), 0x5au); // the first cookie is port 0
	EXPECT_EQ(ioread8(cookie(0xffff)), 0xa5u);
	EXPECT_EQ(ioread8(reinterpret_cast<void *>(0x3ffff)), 0xa5u);
	dev[3] = 0x77;
	EXPECT_EQ(ioread8(dev + 3), 0x77u);
	std::vector<access> want = {
		{true, false, 1, 0, 0x5a},
		{true, false, 1, 0xffff, 0xa5},
		{true, false, 1, 0xffff, 0xa5},
		{false, false, 1, at(3), 0x77},
	};
	EXPECT_EQ(io_log(), want);
	EXPECT_EQ(host::warn_count(), 0);
	EXPECT_STREQ(host::printk_log(), "");
}

TEST_F(IomapTest, WidthsAndByteOrder)
{
	void *p = cookie(0x3f8);
	iowrite8(0x12, p);
	EXPECT_EQ(host::port_value(0x3f8), 0x12u);
	iowrite16(0x1234, p);
	EXPECT_EQ(ioread16(p), 0x1234u);
	iowrite16be(0x1234, p);
	EXPECT_EQ(host::port_value(0x3f8), 0x3412u);
	EXPECT_EQ(ioread16be(p), 0x1234u);
	iowrite32(0x12345678, p);
	EXPECT_EQ(ioread32(p), 0x12345678u);
	iowrite32be(0x12345678, p);
	EXPECT_EQ(host::port_value(0x3f8), 0x78563412u);
	EXPECT_EQ(ioread32be(p), 0x12345678u);

	iowrite32be(0x11223344, dev);
	EXPECT_EQ(dev[0], 0x11);
	EXPECT_EQ(dev[3], 0x44);
	EXPECT_EQ(ioread32be(dev), 0x11223344u);
	EXPECT_EQ(ioread32(dev), 0x44332211u);
	iowrite16be(0xabcd, dev + 8);
	EXPECT_EQ(dev[8], 0xab);
	EXPECT_EQ(ioread16be(dev + 8), 0xabcdu);
	iowrite16(0xabcd, dev + 10);
	EXPECT_EQ(ioread16(dev + 10), 0xabcdu);
	iowrite8(0xee, dev + 12);
	EXPECT_EQ(dev[12], 0xee);
	for (int i = 0; i < host::io_log_count(); i++) {
		const auto &a = host::io_log(i);
		EXPECT_TRUE(a.port ? a.addr == 0x3f8 : (a.addr >= at(0) && a.addr < at(16))) << i;
	}
}

TEST_F(IomapTest, InvalidAddressesReportTenTimesThenStaySilent)
{
	struct {
		std::string text;
		unsigned int value; // what a read returns
	} reads[] = {
		{"return inb(port)", 0xff},
		{"return inw(port)", 0xffff},
		{"return inl(port)", 0xffffffff},
		{"return pio_read16be(port)", 0xffff},
		{"return pio_read32be(port)", 0xffffffff},
	};
	void *bad = reinterpret_cast<void *>(0x1000);
	unsigned int got[5] = {ioread8(bad), ioread16(bad), ioread32(bad), ioread16be(bad), ioread32be(bad)};
	std::string log = host::printk_log();
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(got[i], reads[i].value) << reads[i].text;
		EXPECT_NE(log.find("\0013Bad IO access at port 0x1000 (" + reads[i].text + ")\n"), std::string::npos)
			<< reads[i].text;
	}

	u8 buf[4] = {1, 2, 3, 4};
	void *low = reinterpret_cast<void *>(0xffff);
	iowrite8(1, low);
	iowrite16be(1, low);
	ioread16_rep(low, buf, 2);
	iowrite32_rep(low, buf, 1);
	pci_iounmap(nullptr, low);
	log = host::printk_log();
	for (const char *text : {"outb(val,port)", "pio_write16be(val,port)", "insw(port,dst,count)",
				 "outsl(port, src,count)"})
		EXPECT_NE(log.find(std::string("Bad IO access at port 0xffff (") + text + ")\n"), std::string::npos)
			<< text;
	EXPECT_NE(log.find("Bad IO access at port 0xffff ()\n"), std::string::npos);
	EXPECT_EQ(host::warn_count(), 10) << log;
	// Nothing moved: no port or memory was touched, the buffer is as it was.
	EXPECT_EQ(host::io_log_count(), 0);
	EXPECT_EQ(buf[0] + buf[1] + buf[2] + buf[3], 10);
	EXPECT_EQ(host::bad_iounmaps(), 0);

	// The eleventh and later are silent, and reads still give all ones.
	host::printk_clear();
	EXPECT_EQ(ioread32(nullptr), 0xffffffffu);
	iowrite32(5, bad);
	EXPECT_STREQ(host::printk_log(), "");
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(IomapTest, RepeatedAccessesHitOneRegister)
{
	host::set_port(0x1f0, 0xbeef);
	u16 words[3] = {};
	ioread16_rep(cookie(0x1f0), words, 3);
	EXPECT_EQ(words[0] & words[1] & words[2], 0xbeef);
	const u32 out[2] = {0x11111111, 0x22222222};
	iowrite32_rep(cookie(0x1f0), out, 2);
	EXPECT_EQ(host::port_value(0x1f0), 0x22222222u);
	u8 bytes[3] = {7, 8, 9};
	iowrite8_rep(cookie(0x60), bytes, 3);
	u8 back[5] = {};
	ioread8_rep(cookie(0x60), back + 1, 3);
	EXPECT_EQ(back[0], 0);
	EXPECT_EQ(back[1], 9);
	EXPECT_EQ(back[3], 9);
	EXPECT_EQ(back[4], 0);

	host::io_reset();
	dev[0] = 0x10, dev[1] = 0x20;
	unsigned char dst[7] = {};
	ioread16_rep(dev, dst + 1, 3); // unaligned memory side
	EXPECT_EQ(dst[1], 0x10);
	EXPECT_EQ(dst[6], 0x20);
	EXPECT_EQ(dst[0], 0);
	iowrite32_rep(dev + 4, "abcdefgh", 2);
	EXPECT_EQ(memcmp(dev + 4, "efgh", 4), 0);
	ASSERT_EQ(host::io_log_count(), 5);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(host::io_log(i).addr, at(0));
	EXPECT_EQ(host::io_log(3).size, 4);
	EXPECT_EQ(host::io_log(4).addr, at(4));
}

TEST_F(IomapTest, MemcpyAlignsTheIoSide)
{
	struct {
		int io_off;
		int len;
		std::vector<int> widths;
	} cases[] = {
		{1, 7, {1, 2, 4}},  // odd address: a byte, then a 16-bit move, then one word
		{0, 0, {}},
		{0, 7, {4, 2, 1}},
		{2, 7, {2, 4, 1}},
		{3, 1, {1}},
		{3, 2, {1, 1}},     // two bytes left at an odd address: no 16-bit head move
		{1, 2, {1, 1}},
		{2, 1, {1}},
		{1, 12, {1, 2, 4, 4, 1}},
		{0, 16, {4, 4, 4, 4}},
	};
	for (auto &c : cases) {
		for (bool to_io : {true, false}) {
			unsigned char mem[32], expect_dev[64];
			for (int i = 0; i < 32; i++)
				mem[i] = static_cast<unsigned char>(0x80 + i);
			for (int i = 0; i < 64; i++)
				dev[i] = static_cast<unsigned char>(i);
			memcpy(expect_dev, dev, 64);
			host::io_reset();
			if (to_io) {
				memcpy_toio(dev + c.io_off, mem + 5, c.len);
				memcpy(expect_dev + c.io_off, mem + 5, c.len);
				EXPECT_EQ(memcmp(dev, expect_dev, 64), 0) << c.io_off << "/" << c.len;
			} else {
				unsigned char out[32] = {};
				memcpy_fromio(out + 5, dev + c.io_off, c.len);
				EXPECT_EQ(memcmp(out + 5, dev + c.io_off, c.len), 0) << c.io_off << "/" << c.len;
				EXPECT_EQ(out[4], 0);
				EXPECT_EQ(out[5 + c.len], 0);
			}
			std::vector<int> widths;
			unsigned long next = at(c.io_off);
			for (auto &a : io_log()) {
				EXPECT_EQ(a.write, to_io);
				EXPECT_EQ(a.addr, next);
				next += a.size;
				widths.push_back(a.size);
			}
			EXPECT_EQ(widths, c.widths) << c.io_off << "/" << c.len << (to_io ? " to" : " from");
		}
	}
}

TEST_F(IomapTest, WordCopiesAscend)
{
	const u32 src[4] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};
	__iowrite32_copy(dev + 4, src, 3);
	__iowrite64_copy(dev + 20, src, 2);
	u32 back[4] = {};
	__ioread32_copy(back, dev + 8, 2);
	EXPECT_EQ(back[0], src[1]);
	EXPECT_EQ(back[1], src[2]);
	EXPECT_EQ(back[2], 0u);
	const auto log = io_log();
	ASSERT_EQ(log.size(), 3u + 4u + 2u);
	for (size_t i = 0; i < log.size(); i++) {
		const unsigned long base = i < 3 ? at(4) : i < 7 ? at(20) : at(8);
		const size_t idx = i < 3 ? i : i < 7 ? i - 3 : i - 7;
		EXPECT_EQ(log[i].size, 4);
		EXPECT_EQ(log[i].addr, base + 4 * idx) << i;
	}
	EXPECT_EQ(memcmp(dev + 20, src, 16), 0);
	EXPECT_EQ(dev[16] | dev[17] | dev[18] | dev[19], 0); // untouched between the copies
}

TEST_F(IomapTest, SignatureAndFill)
{
	memcpy(dev, "\x55\xaa\x10ROM", 6);
	const unsigned char sig[] = {0x55, 0xaa, 0x10};
	EXPECT_EQ(check_signature(dev, sig, 0), 1);
	EXPECT_EQ(check_signature(dev, sig, 3), 1);
	EXPECT_EQ(check_signature(dev + 1, sig, 1), 0);
	const unsigned char almost[] = {0x55, 0xaa, 0x11};
	EXPECT_EQ(check_signature(dev, almost, 3), 0);
	memset_io(dev + 2, 0xcc, 5);
	EXPECT_EQ(dev[1], 0xaa);
	EXPECT_EQ(dev[2], 0xcc);
	EXPECT_EQ(dev[6], 0xcc);
	EXPECT_EQ(dev[7], 0);
}

TEST_F(IomapTest, PortMapsAndUnmapping)
{
	EXPECT_EQ(ioport_map(0, 8), cookie(0));
	EXPECT_EQ(ioport_map(0xffff, 1), reinterpret_cast<void *>(0x1ffff));
	EXPECT_EQ(ioport_map(0x10000, 1), nullptr);
	EXPECT_EQ(ioport_map(~0UL, 1), nullptr);

	void *m = ioremap(host::DEVICE_PHYS + 0x100, 0x100);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(host::live_iomaps(), 1);
	pci_iounmap(nullptr, cookie(0x3f8)); // a cookie needs nothing
	EXPECT_EQ(host::live_iomaps(), 1);
	pci_iounmap(nullptr, m);
	EXPECT_EQ(host::live_iomaps(), 0);
	EXPECT_EQ(host::bad_iounmaps(), 0);
	EXPECT_EQ(host::warn_count(), 0);
}
} // namespace
