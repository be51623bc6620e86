// The legacy PC platform on the processor: the CMOS clock with the date the
// machine was started with, the I/O delay parameter, the standard
// reservations and the 8259A masks through their ports.
#include <kavro/atomic.h>
#include <kavro/ioport.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/mc146818rtc.h>
#include <kavro/string.h>
#include <x86/i8259.h>
#include <x86/io.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>
#include <x86/x86_init.h>
#include <x86/irq.h>

namespace {
// The boot test starts the machine with -rtc base=2020-02-29T12:34:56.
constexpr s64 RTC_BASE = 1582979696;
} // namespace

KTEST(legacypc, cmos_clock_reads_the_start_date)
{
	struct timespec64 ts = {-1, -1};
	read_persistent_clock64(&ts);
	// Start-up takes a few seconds at most.
	KEXPECT_GE(ts.tv_sec, RTC_BASE);
	KEXPECT_LT(ts.tv_sec, RTC_BASE + 120);
	KEXPECT_EQ(ts.tv_nsec, 0);

	struct rtc_time tm;
	KEXPECT_EQ(mc146818_get_time(&tm, 1000), 0);
	KEXPECT_EQ(tm.tm_year, 120);
	KEXPECT_EQ(tm.tm_mon, 1);
	KEXPECT_EQ(tm.tm_mday, 29);
	KEXPECT_EQ(tm.tm_hour, 12);
	KEXPECT_EQ(cmos_lock, 0UL);
}

KTEST(legacypc, cmos_registers_and_write_back)
{
	constexpr u8 SCRATCH = 0x3f;
	const u8 old = rtc_cmos_read(SCRATCH);
	rtc_cmos_write(0xa5, SCRATCH);
	KEXPECT_EQ(rtc_cmos_read(SCRATCH), 0xa5);
	rtc_cmos_write(old, SCRATCH);
	// The clock runs: register D reports valid RAM and time.
	KEXPECT_TRUE(rtc_cmos_read(RTC_REG_D) & 0x80);

	// Setting the clock and reading it back, then restoring it.
	struct timespec64 now;
	read_persistent_clock64(&now);
	const struct timespec64 later = {now.tv_sec + 86400 * 366, 0};
	KEXPECT_EQ(update_persistent_clock64(later), 0);
	struct timespec64 back;
	read_persistent_clock64(&back);
	KEXPECT_GE(back.tv_sec, later.tv_sec);
	KEXPECT_LT(back.tv_sec, later.tv_sec + 5);
	KEXPECT_EQ(update_persistent_clock64(now), 0);
}

KTEST(legacypc, io_delay_parameter_and_reservations)
{
	// The boot test passes io_delay=0xed.
	KEXPECT_EQ(io_delay_type, static_cast<int>(IO_DELAY_TYPE_0XED));
	KEXPECT_TRUE(io_delay_override);
	native_io_delay();

	// Start-up claimed the standard ports and the video RAM.
	int found = 0;
	for (struct resource *r = ioport_resource.child; r; r = r->sibling) {
		if (!strcmp(r->name, "pic1"))
			found += r->start == 0x20 && r->end == 0x21;
		if (!strcmp(r->name, "fpu"))
			found += r->start == 0xf0 && r->end == 0xff;
	}
	for (struct resource *r = iomem_resource.child; r; r = r->sibling)
		if (!strcmp(r->name, "Video RAM area"))
			found += r->start == 0xa0000 && r->end == 0xbffff;
	KEXPECT_EQ(found, 3);
	KEXPECT_EQ(x86_platform.legacy.rtc, 1);
	KEXPECT_EQ(x86_platform.legacy.reserve_bios_regions, 1);
}

KTEST(legacypc, pic_masks_through_the_ports)
{
	// The timer's line is in use: it is kept masked while the masks are
	// checked, with interrupts off, and given back after.
	const unsigned long flags = irqflags::save();
	const bool timer_line = !(pic_cached_mask & 1);
	legacy_pic->mask(0);
	KEXPECT_EQ(legacy_pic->probe(), 16);
	KEXPECT_TRUE(legacy_pic == &default_legacy_pic);
	legacy_pic->init(0);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xff);
	KEXPECT_EQ(inb(PIC_SLAVE_IMR), 0xff);

	// Interrupts stay off on the processor, so unmasking is safe here.
	legacy_pic->unmask(PIC_CASCADE_IR);
	legacy_pic->unmask(10);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xfb);
	KEXPECT_EQ(inb(PIC_SLAVE_IMR), 0xfb);
	legacy_pic->mask(10);
	KEXPECT_EQ(inb(PIC_SLAVE_IMR), 0xff);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xfb);
	legacy_pic->mask_all();
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xff);
	legacy_pic->restore_mask();
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xfb);

	// A masked IRQ 7 that is not in service is spurious: counted, and
	// still acknowledged.
	const unsigned int errors = __atomic_load_n(&irq_error_count, __ATOMIC_RELAXED);
	struct irq_data d = {7, &i8259A_chip};
	mask_and_ack_8259A(&d);
	KEXPECT_EQ(__atomic_load_n(&irq_error_count, __ATOMIC_RELAXED), errors + 1);
	KEXPECT_TRUE(pic_spurious_mask & (1U << 7));

	legacy_pic->mask(PIC_CASCADE_IR);
	KEXPECT_EQ(pic_cached_mask, 0xffffU);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xff);
	if (timer_line)
		legacy_pic->unmask(0);
	irqflags::restore(flags);
}
