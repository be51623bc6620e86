// The platform hooks: start-up quirks, hook defaults and small platform
// facts; the standard reservations, window trimming and the DMA restore.
#include <string.h>
#include <vector>
#include <gtest/gtest.h>
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/errno.h>
#include <kavro/ioport.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpufeatures.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>
#include <x86/ptrace.h>
#include <x86/setup.h>
#include <x86/x86_init.h>
#include "host_layer.h"
#include "hwaccess_services.h"

namespace {

// ---- platform hooks ----

int legacy_hook_calls;
void count_legacy_hook() { legacy_hook_calls++; }

TEST(PlatformQuirks, SubArchitectureDecidesTheLegacyDevices)
{
	static const struct {
		u32 subarch;
		int i8042, rtc, warm_reset, reserve_bios_regions, pnpbios;
	} cases[] = {
		{0, 2, 1, 1, 1, 1}, // PC
		{1, 2, 1, 1, 0, 1},
		{2, 2, 0, 1, 0, 0}, // Xen
		{3, 0, 0, 1, 0, 0},
		{4, 0, 0, 1, 0, 0},
		{9, 2, 1, 1, 0, 1}, // unknown: the common defaults
	};
	const struct x86_legacy_features saved = x86_platform.legacy;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.subarch);
		memset(&x86_platform.legacy, 0x55, sizeof(x86_platform.legacy));
		x86_platform.legacy.no_vga = 0;
		boot_params.hdr.hardware_subarch = c.subarch;
		x86_early_init_platform_quirks();
		const struct x86_legacy_features &l = x86_platform.legacy;
		EXPECT_EQ(l.i8042, c.i8042);
		EXPECT_EQ(l.rtc, c.rtc);
		EXPECT_EQ(l.warm_reset, c.warm_reset);
		EXPECT_EQ(l.reserve_bios_regions, c.reserve_bios_regions);
		EXPECT_EQ(l.pnpbios, c.pnpbios);
		EXPECT_EQ(l.no_vga, 0);
		EXPECT_EQ(x86_pnpbios_disabled(), c.pnpbios == 0);
	}

	// The platform's own hook runs last and may override.
	legacy_hook_calls = 0;
	x86_platform.set_legacy_features = count_legacy_hook;
	x86_early_init_platform_quirks();
	EXPECT_EQ(legacy_hook_calls, 1);
	x86_platform.set_legacy_features = nullptr;
	boot_params.hdr.hardware_subarch = 0;
	x86_platform.legacy = saved;
}

TEST(PlatformHooks, Defaults)
{
	EXPECT_EQ(x86_boot_hooks.reserve_resources, reserve_standard_io_resources);
	EXPECT_EQ(x86_boot_hooks.setup_ioapic_ids, x86_init_noop);
	EXPECT_EQ(x86_boot_hooks.iommu_init, iommu_init_noop);
	EXPECT_EQ(x86_boot_hooks.pci_arch_init, nullptr);
	EXPECT_EQ(x86_boot_hooks.hyper.x2apic_available, bool_x86_init_noop);
	EXPECT_EQ(x86_cpu_start_hooks.early_percpu_clock_init, x86_init_noop);
	EXPECT_EQ(x86_platform.get_wallclock, mach_get_cmos_time);
	EXPECT_EQ(x86_platform.set_wallclock, mach_set_cmos_time);
	EXPECT_EQ(x86_platform.is_untracked_pat_range, is_ISA_range);
	EXPECT_EQ(x86_platform.hyper_pin_vcpu, x86_op_int_noop);

	EXPECT_FALSE(bool_x86_init_noop());
	EXPECT_EQ(iommu_init_noop(), 0);
	EXPECT_EQ(enc_status_change_prepare_noop(0x1000, 1, true), 0);
	EXPECT_EQ(enc_status_change_finish_noop(0x1000, 1, false), 0);
	EXPECT_FALSE(enc_tlb_flush_required_noop(true));
	EXPECT_FALSE(enc_cache_flush_required_noop());
	EXPECT_FALSE(is_private_mmio_noop(0xfee00000));
	struct timespec64 ts = {7, 8};
	EXPECT_EQ(set_rtc_noop(&ts), -EINVAL);
	get_rtc_noop(&ts);
	EXPECT_EQ(ts.tv_sec, 7);
}

TEST(PlatformFacts, IsaRangeAndHotplug)
{
	EXPECT_TRUE(is_ISA_range(0xa0000, 0x100000));
	EXPECT_TRUE(is_ISA_range(0xc0000, 0xc8000));
	EXPECT_FALSE(is_ISA_range(0x9ffff, 0x100000));
	EXPECT_FALSE(is_ISA_range(0xa0000, 0x100001));
	EXPECT_FALSE(is_ISA_range(0x1000a0000ULL, 0x100100000ULL));
	EXPECT_FALSE(arch_cpu_is_hotpluggable(0));
	EXPECT_TRUE(arch_cpu_is_hotpluggable(1));
	EXPECT_TRUE(arch_cpu_is_hotpluggable(3));
}

TEST(PlatformFacts, NoExecuteFollowsTheProcessor)
{
	const struct x86_cpu_info saved = boot_cpu_data;
	const u64 saved_mask = __supported_pte_mask;
	constexpr u64 NX = 1ULL << 63;

	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	__supported_pte_mask = 0x0123456789abcdefULL | NX;
	x86_configure_nx();
	EXPECT_EQ(__supported_pte_mask, 0x0123456789abcdefULL);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_NX);
	x86_configure_nx();
	EXPECT_EQ(__supported_pte_mask, 0x0123456789abcdefULL | NX);

	boot_cpu_data = saved;
	__supported_pte_mask = saved_mask;
}

TEST(PlatformFacts, ProfilePcIsTheInterruptedAddress)
{
	struct pt_regs regs = {};
	regs.ip = 0xc1234567;
	EXPECT_EQ(profile_pc(&regs), 0xc1234567UL);
}

TEST(PlatformFacts, ClockSourceWithPartialMaskLosesVdsoAccess)
{
	struct clocksource full = {}, partial = {}, no_vdso = {};
	full.name = "tsc";
	full.mask = ~0ULL;
	full.vdso_mode = VDSO_CLOCKMODE_TSC;
	partial.name = "acpi_pm";
	partial.mask = 0xffffffULL;
	partial.vdso_mode = VDSO_CLOCKMODE_TSC;
	no_vdso.name = "jiffies";
	no_vdso.mask = 0xffffffffULL;
	no_vdso.vdso_mode = VDSO_CLOCKMODE_NONE;
	host::printk_clear();
	clocksource_arch_init(&full);
	clocksource_arch_init(&no_vdso);
	EXPECT_EQ(full.vdso_mode, VDSO_CLOCKMODE_TSC);
	EXPECT_EQ(no_vdso.vdso_mode, VDSO_CLOCKMODE_NONE);
	EXPECT_STREQ(host::printk_log(), "");
	clocksource_arch_init(&partial);
	EXPECT_EQ(partial.vdso_mode, VDSO_CLOCKMODE_NONE);
	EXPECT_NE(strstr(host::printk_log(), "clocksource acpi_pm registered with invalid mask 0000000000ffffff for "
					     "VDSO. Disabling VDSO support.\n"),
		  nullptr);
}

int clock_events;
void count_clock_event(struct clockevent_device *) { clock_events++; }

TEST(PlatformFacts, TimerInterruptRunsTheGlobalClockEvent)
{
	struct clockevent_device dev = {};
	dev.event_handler = count_clock_event;
	struct clockevent_device *saved = global_clock_event;
	global_clock_event = &dev;
	clock_events = 0;
	EXPECT_EQ(timer_interrupt(0, nullptr), 1);
	EXPECT_EQ(clock_events, 1);
	global_clock_event = saved;
}

// ---- resource reservations ----

struct resource *find_child(struct resource *root, const char *name, resource_size_t start)
{
	for (struct resource *r = root->child; r; r = r->sibling)
		if (!strcmp(r->name, name) && r->start == start)
			return r;
	return nullptr;
}

TEST(Reservations, StandardPortsAndVideoRam)
{
	// A region a driver claimed first stays its own; the rest still go in.
	struct resource early_timer = {0x40, 0x40, "early timer", IORESOURCE_IO};
	ASSERT_EQ(request_resource(&ioport_resource, &early_timer), 0);

	i386_reserve_resources();

	static const struct {
		const char *name;
		resource_size_t start, end;
	} want[] = {
		{"dma1", 0x00, 0x1f},   {"pic1", 0x20, 0x21},        {"timer1", 0x50, 0x53}, {"keyboard", 0x60, 0x60},
		{"keyboard", 0x64, 0x64}, {"dma page reg", 0x80, 0x8f}, {"pic2", 0xa0, 0xa1},   {"dma2", 0xc0, 0xdf},
		{"fpu", 0xf0, 0xff},
	};
	for (const auto &w : want) {
		SCOPED_TRACE(w.name);
		struct resource *r = find_child(&ioport_resource, w.name, w.start);
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->end, w.end);
		EXPECT_EQ(r->flags, IORESOURCE_BUSY | IORESOURCE_IO);
	}
	EXPECT_EQ(find_child(&ioport_resource, "timer0", 0x40), nullptr);
	struct resource *vram = find_child(&iomem_resource, "Video RAM area", 0xa0000);
	ASSERT_NE(vram, nullptr);
	EXPECT_EQ(vram->end, 0xbffffULL);
	EXPECT_EQ(vram->flags, 0x80000200UL);
}

// ---- candidate windows ----

class Windows : public ::testing::Test {
protected:
	struct e820_table table = {};
	struct e820_table *saved = nullptr;
	void SetUp() override
	{
		saved = e820_table;
		e820_table = &table;
		pci_use_e820 = false;
		host::printk_clear();
	}
	void TearDown() override
	{
		e820_table = saved;
		pci_use_e820 = false;
	}
	void add(u64 addr, u64 size, u32 type = 1)
	{
		table.entries[table.nr_entries++] = {addr, size, type};
	}
	static std::pair<u64, u64> trim(u64 start, u64 end, unsigned long flags = IORESOURCE_MEM)
	{
		struct resource r = {start, end, "window", flags};
		arch_remove_reservations(&r);
		return {r.start, r.end};
	}
};

TEST_F(Windows, TopOfFourGibIsAvoided)
{
	static const struct {
		u64 start, end, want_start, want_end;
	} cases[] = {
		{0xff000000ULL, 0x1ffffffffULL, 0x100000000ULL, 0x1ffffffffULL}, // high side larger
		{0xfe000000ULL, 0x100000fffULL, 0xfe000000ULL, 0xffdfffffULL},   // low side larger
		{0xffe00000ULL, 0xffefffffULL, 0x100000000ULL, 0xffefffffULL},   // inside: empty
		{0xffd00000ULL, 0x1000fffffULL, 0x100000000ULL, 0x1000fffffULL}, // equal sides: upper
		{0x80000000ULL, 0xffdfffffULL, 0x80000000ULL, 0xffdfffffULL},    // below: untouched
		{0x100000000ULL, 0x1ffffffffULL, 0x100000000ULL, 0x1ffffffffULL}, // above: untouched
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.start << "-" << c.end);
		EXPECT_EQ(trim(c.start, c.end), std::make_pair(c.want_start, c.want_end));
	}
	// I/O-port candidates are never changed.
	EXPECT_EQ(trim(0xff000000ULL, 0x1ffffffffULL, IORESOURCE_IO),
		  std::make_pair(0xff000000ULL, 0x1ffffffffULL));
}

TEST_F(Windows, FirmwareMapEntriesOnlyWhenClippingIsOn)
{
	add(0xc0100000ULL, 0x100000);
	EXPECT_EQ(trim(0xc0000000ULL, 0xc0ffffffULL), std::make_pair(0xc0000000ULL, 0xc0ffffffULL));
	EXPECT_STREQ(host::printk_log(), "");

	pci_use_e820 = true;
	// Strictly inside, the upper side larger: the window starts above it.
	EXPECT_EQ(trim(0xc0000000ULL, 0xc0ffffffULL), std::make_pair(0xc0200000ULL, 0xc0ffffffULL));
	EXPECT_NE(strstr(host::printk_log(), "resource: avoiding allocation from e820 entry [mem 0xc0100000-0xc01fffff]\n"),
		  nullptr)
		<< host::printk_log();
	EXPECT_NE(strstr(host::printk_log(), "resource: remaining [mem 0x00000000c0200000-0x00000000c0ffffff] available\n"),
		  nullptr)
		<< host::printk_log();
}

TEST_F(Windows, FirmwareMapCases)
{
	pci_use_e820 = true;
	static const struct {
		u64 e_start, e_size, start, end, want_start, want_end;
	} cases[] = {
		{0x1000, 0x1000, 0x0000, 0x0fff, 0x0000, 0x0fff},   // no overlap
		{0x1000, 0x1000, 0x1800, 0x4fff, 0x2000, 0x4fff},   // covers the start
		{0x4000, 0x2000, 0x1000, 0x4fff, 0x1000, 0x3fff},   // covers the end
		{0x3000, 0x1000, 0x1000, 0x8fff, 0x4000, 0x8fff},   // inside, upper side larger
		{0x6000, 0x1000, 0x1000, 0x8fff, 0x1000, 0x5fff},   // inside, lower side larger
		{0x4000, 0x1000, 0x1000, 0x7fff, 0x5000, 0x7fff},   // inside, equal sides: upper
		{0x0000, 0x10000, 0x1000, 0x4fff, 0x10000, 0x4fff}, // covers all: empty
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.e_start << "+" << c.e_size);
		table.nr_entries = 0;
		add(c.e_start, c.e_size, 2);
		EXPECT_EQ(trim(c.start, c.end), std::make_pair(c.want_start, c.want_end));
	}

	// Entries apply in table order, each to what the ones before left.
	table.nr_entries = 0;
	add(0x1000, 0x1000);
	add(0x2000, 0x1000);
	EXPECT_EQ(trim(0x1000, 0x8fff), std::make_pair(0x3000ULL, 0x8fffULL));
}

// ---- DMA controllers ----

TEST(Dma, ResumeRestoresEveryChannel)
{
	host::io_reset();
	i8237A_resume();
	std::vector<std::pair<unsigned long, u32>> w;
	for (int i = 0; i < host::io_log_count(); i++)
		if (host::io_log(i).write)
			w.push_back({host::io_log(i).addr, host::io_log(i).value});
	std::vector<std::pair<unsigned long, u32>> want = {{0x0d, 0}, {0xda, 0}};
	const unsigned long ch[8][3] = {{0x87, 0x00, 0x01}, {0x83, 0x02, 0x03}, {0x81, 0x04, 0x05},
					{0x82, 0x06, 0x07}, {0, 0xc0, 0xc2},    {0x8b, 0xc4, 0xc6},
					{0x89, 0xc8, 0xca}, {0x8a, 0xcc, 0xce}};
	for (const auto &c : ch) {
		if (c[0])
			want.push_back({c[0], 0});
		for (int i = 0; i < 2; i++)
			want.push_back({c[1], 0});
		for (int i = 0; i < 2; i++)
			want.push_back({c[2], 0});
	}
	want.push_back({0xd4, 0});
	EXPECT_EQ(w, want);
}

TEST(Dma, NoControllerRegistersNothing)
{
	host::io_reset();
	host::set_port(0x87, 0xff);
	EXPECT_EQ(i8237A_init_ops(), -ENODEV);
	host::set_port(0x87, 0x00);
	x86_platform.legacy.pnpbios = 1;
	EXPECT_EQ(i8237A_init_ops(), 0);
	host::io_reset();
}

} // namespace
