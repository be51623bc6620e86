// The dual 8259A: mask bookkeeping, the initialisation sequence, the
// acknowledge path with its spurious-interrupt check, and probing.
#include <string.h>
#include <vector>
#include <gtest/gtest.h>
#include <kavro/atomic.h>
#include <kavro/string.h>
#include <x86/i8259.h>
#include <x86/legacy_standins.h>
#include <x86/irq.h>
#include "host_layer.h"
#include "hwaccess_services.h"
#include "report_services.h"

namespace {

struct port_write {
	u16 port;
	u8 value;
	bool operator==(const port_write &o) const { return port == o.port && value == o.value; }
};

std::vector<port_write> port_writes()
{
	std::vector<port_write> w;
	for (int i = 0; i < host::io_log_count(); i++) {
		const host::io_access &a = host::io_log(i);
		if (a.port && a.write)
			w.push_back({static_cast<u16>(a.addr), static_cast<u8>(a.value)});
	}
	return w;
}

// A model pair of controllers: OCW3 on a command port selects whether that
// port reads the in-service or the request register.
struct model_pic {
	u8 isr[2], irr[2];
	bool read_isr[2];
};
model_pic pic;

bool pic_device(u16 port, bool write, u32 *value, int size)
{
	if (port != PIC_MASTER_CMD && port != PIC_SLAVE_CMD)
		return false;
	const int n = port == PIC_SLAVE_CMD;
	if (write) {
		if (*value == 0x0b)
			pic.read_isr[n] = true;
		else if (*value == 0x0a)
			pic.read_isr[n] = false;
		return false;
	}
	*value = pic.read_isr[n] ? pic.isr[n] : pic.irr[n];
	return true;
}

class Pic : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::io_reset();
		host::set_port_device(pic_device);
		memset(&pic, 0, sizeof(pic));
		host::printk_clear();
		pic_cached_mask = 0xffff;
		pic_spurious_mask = 0;
		pcat_compatible = 0;
		__atomic_store_n(&irq_error_count, 0u, __ATOMIC_RELAXED);
		legacy_pic = &default_legacy_pic;
		i8259A_chip.irq_mask_ack = mask_and_ack_8259A;
	}
	void TearDown() override { host::io_reset(); }
};

TEST_F(Pic, MaskingOneLineWritesOnlyItsControllersByte)
{
	static const struct {
		unsigned irq;
		u16 port;
		u8 masked;   // the byte written when masking from all-unmasked
	} cases[] = {
		{0, PIC_MASTER_IMR, 0x01}, {2, PIC_MASTER_IMR, 0x04}, {7, PIC_MASTER_IMR, 0x80},
		{8, PIC_SLAVE_IMR, 0x01},  {10, PIC_SLAVE_IMR, 0x04}, {15, PIC_SLAVE_IMR, 0x80},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.irq);
		pic_cached_mask = 0;
		host::io_reset();
		mask_8259A_irq(c.irq);
		EXPECT_EQ(pic_cached_mask, 1U << c.irq);
		EXPECT_EQ(port_writes(), (std::vector<port_write>{{c.port, c.masked}}));

		host::io_reset();
		struct irq_data d = {c.irq, &i8259A_chip};
		i8259A_chip.irq_unmask(&d);
		EXPECT_EQ(pic_cached_mask, 0U);
		EXPECT_EQ(port_writes(), (std::vector<port_write>{{c.port, 0}}));
	}
}

TEST_F(Pic, MaskAllAndRestoreKeepTheCachedMask)
{
	unmask_8259A_irq(1);
	unmask_8259A_irq(12);
	host::io_reset();
	legacy_pic->mask_all();
	legacy_pic->restore_mask();
	EXPECT_EQ(port_writes(), (std::vector<port_write>{{0x21, 0xff}, {0xa1, 0xff}, {0x21, 0xfd}, {0xa1, 0xef}}));
	EXPECT_EQ(pic_cached_mask, 0xeffdU);
}

TEST_F(Pic, InitialisationSequence)
{
	for (int auto_eoi = 0; auto_eoi <= 1; auto_eoi++) {
		SCOPED_TRACE(auto_eoi);
		pic_cached_mask = 0xfffb;
		host::io_reset();
		const int delays = host::report::udelay_calls();
		init_8259A(auto_eoi);
		const std::vector<port_write> want = {
			{0x21, 0xff}, {0x20, 0x11}, {0x21, 0x30}, {0x21, 0x04}, {0x21, static_cast<u8>(auto_eoi ? 3 : 1)},
			{0xa0, 0x11}, {0xa1, 0x38}, {0xa1, 0x02}, {0xa1, 0x01}, {0x21, 0xfb}, {0xa1, 0xff},
		};
		EXPECT_EQ(port_writes(), want);
		// 2 µs after each of the eight command words, then 100 µs.
		EXPECT_EQ(host::report::udelay_calls() - delays, 9);
		EXPECT_EQ(i8259A_chip.irq_mask_ack, auto_eoi ? disable_8259A_irq : mask_and_ack_8259A);
	}
}

TEST_F(Pic, AcknowledgeMasksAndSendsSpecificEoi)
{
	pic_cached_mask = 0;
	struct irq_data master = {3, &i8259A_chip}, slave = {12, &i8259A_chip};

	mask_and_ack_8259A(&master);
	EXPECT_EQ(pic_cached_mask, 1U << 3);
	EXPECT_EQ(port_writes(), (std::vector<port_write>{{0x21, 0x08}, {0x20, 0x63}}));

	host::io_reset();
	host::set_port_device(pic_device);
	mask_and_ack_8259A(&slave);
	EXPECT_EQ(pic_cached_mask, (1U << 3) | (1U << 12));
	// The cascade input 2 of the master is acknowledged too.
	EXPECT_EQ(port_writes(), (std::vector<port_write>{{0xa1, 0x10}, {0xa0, 0x64}, {0x20, 0x62}}));
	EXPECT_EQ(__atomic_load_n(&irq_error_count, __ATOMIC_RELAXED), 0u);
	EXPECT_EQ(strstr(host::printk_log(), "spurious"), nullptr);
}

TEST_F(Pic, SpuriousInterruptIsReportedOnceAndCountedEveryTime)
{
	struct irq_data d = {7, &i8259A_chip};
	for (int i = 0; i < 3; i++) {
		host::io_reset();
		host::set_port_device(pic_device);
		mask_and_ack_8259A(&d);
		// Still acknowledged, through the in-service check.
		EXPECT_EQ(port_writes(),
			  (std::vector<port_write>{{0x20, 0x0b}, {0x20, 0x0a}, {0x21, 0xff}, {0x20, 0x67}}));
	}
	EXPECT_EQ(__atomic_load_n(&irq_error_count, __ATOMIC_RELAXED), 3u);
	EXPECT_EQ(pic_spurious_mask, 1U << 7);
	const char *log = host::printk_log();
	const char *first = strstr(log, "spurious 8259A interrupt: IRQ7.\n");
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(strstr(first + 1, "spurious 8259A interrupt"), nullptr);
	EXPECT_EQ(pic_cached_mask, 0xffffU);
}

TEST_F(Pic, MaskedLineInServiceIsReal)
{
	// IRQ 13 is masked but in service on the slave: a real interrupt.
	pic.isr[1] = 1 << 5;
	struct irq_data d = {13, &i8259A_chip};
	mask_and_ack_8259A(&d);
	EXPECT_EQ(__atomic_load_n(&irq_error_count, __ATOMIC_RELAXED), 0u);
	EXPECT_EQ(pic_spurious_mask, 0U);
	EXPECT_EQ(port_writes(),
		  (std::vector<port_write>{{0xa0, 0x0b}, {0xa0, 0x0a}, {0xa1, 0xff}, {0xa0, 0x65}, {0x20, 0x62}}));
}

TEST_F(Pic, PendingReadsTheRequestRegister)
{
	pic.irr[0] = 0x10;
	pic.irr[1] = 0x02;
	EXPECT_NE(i8259A_irq_pending(4), 0);
	EXPECT_EQ(i8259A_irq_pending(5), 0);
	EXPECT_NE(i8259A_irq_pending(9), 0);
	EXPECT_EQ(i8259A_irq_pending(8), 0);
	EXPECT_EQ(i8259A_irq_pending(1), 0);
}

TEST_F(Pic, ProbeTrustsFirmwareOrLooksAtTheMaskRegister)
{
	pcat_compatible = 1;
	EXPECT_EQ(probe_8259A(), 16);
	EXPECT_EQ(host::io_log_count(), 0);

	pcat_compatible = 0;
	EXPECT_EQ(legacy_pic->probe(), 16);
	EXPECT_EQ(port_writes(), (std::vector<port_write>{{0xa1, 0xff}, {0x21, 0xfb}}));
	EXPECT_EQ(legacy_pic, &default_legacy_pic);
}

bool absent_pic(u16 port, bool write, u32 *value, int size)
{
	if (write)
		return true; // nothing latches
	*value = 0xff;   // an empty bus
	return true;
}

TEST_F(Pic, NoControllerMeansTheNullPic)
{
	host::set_port_device(absent_pic);
	EXPECT_EQ(probe_8259A(), 0);
	EXPECT_EQ(legacy_pic, &null_legacy_pic);
	EXPECT_NE(strstr(host::printk_log(), "Using NULL legacy PIC\n"), nullptr);

	// Every operation of the null description is harmless.
	host::io_reset();
	legacy_pic->init(0);
	legacy_pic->mask(3);
	legacy_pic->unmask(3);
	legacy_pic->mask_all();
	legacy_pic->restore_mask();
	legacy_pic->make_irq(3);
	EXPECT_EQ(legacy_pic->irq_pending(3), 0);
	EXPECT_EQ(legacy_pic->probe(), 0);
	EXPECT_EQ(nr_legacy_irqs(), 0);
	EXPECT_EQ(host::io_log_count(), 0);
}

TEST_F(Pic, SuspendKeepsTheEdgeLinesAndResumeReinitialises)
{
	host::set_port(PIC_ELCR1, 0xff);
	host::set_port(PIC_ELCR2, 0xff);
	init_8259A(1);
	EXPECT_EQ(i8259A_suspend(), 0);
	host::set_port(PIC_ELCR1, 0);
	host::set_port(PIC_ELCR2, 0);
	host::io_reset();
	i8259A_resume();
	std::vector<port_write> w = port_writes();
	ASSERT_GE(w.size(), 2U);
	EXPECT_EQ(w[4], (port_write{0x21, 0x03})); // the remembered automatic-EOI mode
	EXPECT_EQ(w[w.size() - 2], (port_write{PIC_ELCR1, 0xf8}));
	EXPECT_EQ(w[w.size() - 1], (port_write{PIC_ELCR2, 0xde}));

	host::io_reset();
	i8259A_shutdown();
	EXPECT_EQ(port_writes(), (std::vector<port_write>{{0x21, 0xff}, {0xa1, 0xff}}));
}

TEST_F(Pic, MakeIrqTakesTheLineFromTheIoApic)
{
	io_apic_irqs = 0xffff;
	make_8259A_irq(9);
	EXPECT_EQ(io_apic_irqs, 0xffffUL & ~(1UL << 9));
	io_apic_irqs = 0;
}

} // namespace
