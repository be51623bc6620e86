// The fixed resource reservations of the PC and the trimming of candidate
// windows for new memory resources.
#include <kavro/ioport.h>
#include <kavro/printk.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>

namespace {
constexpr unsigned long IO_BUSY = IORESOURCE_BUSY | IORESOURCE_IO;

struct resource legacy_io_reservations[] = {
	{0x00, 0x1f, "dma1", IO_BUSY},
	{0x20, 0x21, "pic1", IO_BUSY},
	{0x40, 0x43, "timer0", IO_BUSY},
	{0x50, 0x53, "timer1", IO_BUSY},
	{0x60, 0x60, "keyboard", IO_BUSY},
	{0x64, 0x64, "keyboard", IO_BUSY},
	{0x80, 0x8f, "dma page reg", IO_BUSY},
	{0xa0, 0xa1, "pic2", IO_BUSY},
	{0xc0, 0xdf, "dma2", IO_BUSY},
	{0xf0, 0xff, "fpu", IO_BUSY},
};

struct resource video_ram_resource = {0xa0000, 0xbffff, "Video RAM area", IORESOURCE_BUSY | IORESOURCE_MEM};
} // namespace

void __init reserve_standard_io_resources()
{
	// A conflicting reservation is left out; the others still go in.
	for (auto &res : legacy_io_reservations)
		request_resource(&ioport_resource, &res);
}

void __init i386_reserve_resources()
{
	request_resource(&iomem_resource, &video_ram_resource);
	reserve_standard_io_resources();
}

namespace {
constexpr u64 TOP_HOLE_START = 0xffe00000ULL;
constexpr u64 TOP_HOLE_END = 0xffffffffULL;
constexpr u64 FOUR_GIB = 0x100000000ULL;

// Firmware and flash sit just below 4 GiB: nothing new is placed there.
// The candidate keeps whichever side of the hole is larger.
void remove_top_hole(struct resource *avail)
{
	if (avail->end <= TOP_HOLE_START - 1 || avail->start >= FOUR_GIB)
		return;
	const u64 low = avail->start < TOP_HOLE_START ? TOP_HOLE_START - avail->start : 0;
	const u64 high = avail->end > TOP_HOLE_END ? avail->end - TOP_HOLE_END : 0;
	if (low > high)
		avail->end = TOP_HOLE_START - 1;
	else
		avail->start = FOUR_GIB;
}

// Every entry of the firmware memory map is avoided, whatever its type.
void remove_e820_regions(struct resource *avail)
{
	u64 old_start = avail->start, old_end = avail->end;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (!entry->size)
			continue;
		const u64 e820_start = entry->addr;
		const u64 e820_end = entry->addr + entry->size - 1;

		if (avail->end < e820_start || e820_end < avail->start)
			continue;
		if (avail->start >= e820_start) {
			avail->start = e820_end + 1;
		} else if (e820_end >= avail->end) {
			avail->end = e820_start - 1;
		} else if (avail->end - e820_end >= e820_start - avail->start) {
			avail->start = e820_end + 1;
		} else {
			avail->end = e820_start - 1;
		}

		if (avail->start != old_start || avail->end != old_end) {
			pr_info("resource: avoiding allocation from e820 entry [mem %#010llx-%#010llx]\n",
				static_cast<unsigned long long>(e820_start),
				static_cast<unsigned long long>(e820_end));
			if (avail->start < avail->end)
				pr_info("resource: remaining [mem %pa-%pa] available\n", &avail->start, &avail->end);
			old_start = avail->start;
			old_end = avail->end;
		}
	}
}
} // namespace

void arch_remove_reservations(struct resource *avail)
{
	if (!(avail->flags & IORESOURCE_MEM))
		return;
	remove_top_hole(avail);
	if (pci_use_e820)
		remove_e820_regions(avail);
}
