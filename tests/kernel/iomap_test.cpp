// The I/O accessors on the processor: the port path through the CMOS
// index and data ports, the memory-mapped path through the HPET's
// registers mapped uncached, and the managed mappings.
#include <kavro/errno.h>
#include <kavro/io.h>
#include <kavro/ktest.h>
#include <kavro/string.h>

namespace {
constexpr unsigned long HPET_BASE = 0xfed00000;
constexpr unsigned long VGA_TEXT = 0xb8000;
constexpr u8 CMOS_SCRATCH = 0x3e; // free battery-backed RAM, NMI left enabled
} // namespace

KTEST(iomap, ports_through_cookies)
{
	void *index = ioport_map(0x70, 2);
	void *data = ioport_map(0x71, 1);

	KEXPECT_EQ(reinterpret_cast<unsigned long>(index), 0x10070UL);
	iowrite8(CMOS_SCRATCH, index);
	iowrite8(0x5a, data);
	iowrite8(CMOS_SCRATCH, index);
	KEXPECT_EQ(ioread8(data), 0x5au);

	const u8 seq[3] = {0x11, 0x22, 0x33};
	iowrite8(CMOS_SCRATCH, index);
	iowrite8_rep(data, seq, 3);
	u8 back[4] = {0, 0, 0, 0xee};
	iowrite8(CMOS_SCRATCH, index);
	ioread8_rep(data, back, 3);
	KEXPECT_EQ(back[0], 0x33); // one register: the last byte written
	KEXPECT_EQ(back[2], 0x33);
	KEXPECT_EQ(back[3], 0xee);
	ioport_unmap(index);
}

// The HPET answers only 32-bit accesses.
KTEST(iomap, hpet_registers_through_ioremap)
{
	void *hpet = ioremap(HPET_BASE, 0x400);
	KEXPECT_NE(hpet, nullptr);
	if (!hpet)
		return;
	const u32 cap = ioread32(hpet);
	const u32 period = ioread32(static_cast<char *>(hpet) + 4);
	KEXPECT_EQ(cap >> 16, 0x8086u); // vendor
	KEXPECT_NE(period, 0u);
	KEXPECT_EQ(ioread32be(hpet), __builtin_bswap32(cap));
	u32 words[3] = {0, 0, 0xeeeeeeee};
	__ioread32_copy(words, hpet, 2);
	KEXPECT_EQ(words[0], cap);
	KEXPECT_EQ(words[1], period);
	KEXPECT_EQ(words[2], 0xeeeeeeeeu);
	pci_iounmap(nullptr, hpet);

	// Mappings of several pages, unaligned, and running out.
	void *big = ioremap(HPET_BASE + 0x10, 3 * 4096);
	KEXPECT_NE(big, nullptr);
	if (big)
		KEXPECT_EQ(ioread32(static_cast<char *>(big) - 0x10) >> 16, 0x8086u);
	KEXPECT_EQ(ioremap(HPET_BASE, 64 * 4096), nullptr);
	iounmap(big);
}

// The VGA text buffer takes accesses of every width.
KTEST(iomap, block_moves_on_device_memory)
{
	char *vga = static_cast<char *>(ioremap(VGA_TEXT, 4096));
	KEXPECT_NE(vga, nullptr);
	if (!vga)
		return;
	const u8 src[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	memset_io(vga + 0x100, 0, 16);
	memcpy_toio(vga + 0x101, src, 7); // byte, 16-bit, 32-bit
	KEXPECT_EQ(ioread8(vga + 0x100), 0u);
	KEXPECT_EQ(ioread8(vga + 0x101), 0x11u);
	KEXPECT_EQ(ioread16(vga + 0x102), 0x3322u);
	KEXPECT_EQ(ioread32(vga + 0x104), 0x77665544u);
	KEXPECT_EQ(ioread8(vga + 0x108), 0u);
	u8 back[10];
	memset(back, 0xee, sizeof(back));
	memcpy_fromio(back + 1, vga + 0x101, 7);
	KEXPECT_EQ(memcmp(back + 1, src, 7), 0);
	KEXPECT_EQ(back[0], 0xee);
	KEXPECT_EQ(back[8], 0xee);
	KEXPECT_EQ(check_signature(vga + 0x101, src, 7), 1);
	KEXPECT_EQ(check_signature(vga + 0x101, src + 1, 7), 0);
	iowrite16be(0xabcd, vga + 0x110);
	KEXPECT_EQ(ioread8(vga + 0x110), 0xabu);
	KEXPECT_EQ(ioread16be(vga + 0x110), 0xabcdu);
	const u32 pair[4] = {1, 2, 3, 4};
	__iowrite64_copy(vga + 0x120, pair, 2);
	KEXPECT_EQ(ioread32(vga + 0x12c), 4u);
	memset_io(vga + 0x100, 0, 0x40);
	iounmap(vga);
}

KTEST(iomap, managed_mapping)
{
	struct device *dev = reinterpret_cast<struct device *>(0x1234);
	void *m = devm_ioremap(dev, HPET_BASE, 0x100);
	KEXPECT_NE(m, nullptr);
	if (m)
		KEXPECT_EQ(ioread32(m) >> 16, 0x8086u);
	devm_iounmap(dev, m);
	KEXPECT_EQ(PTR_ERR(devm_of_iomap(dev, nullptr, 0, nullptr)), -EINVAL);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(devm_ioport_map(dev, 0x60, 1)), 0x10060UL);
}

KTEST(iomap, managed_resource_mapping)
{
	struct device *dev = reinterpret_cast<struct device *>(0x5678);
	struct resource hpet = {HPET_BASE, HPET_BASE + 0x3ff, "hpet", IORESOURCE_MEM};
	struct resource port = {0x70, 0x71, "rtc", IORESOURCE_IO};

	void *m = devm_ioremap_resource(dev, &hpet);
	KEXPECT_FALSE(IS_ERR(m));
	if (!IS_ERR(m))
		KEXPECT_EQ(ioread32(m) >> 16, 0x8086u);
	// The region is claimed now.
	KEXPECT_EQ(PTR_ERR(devm_ioremap_resource(dev, &hpet)), -EBUSY);
	KEXPECT_EQ(PTR_ERR(devm_ioremap_resource_wc(dev, &port)), -EINVAL);
}
