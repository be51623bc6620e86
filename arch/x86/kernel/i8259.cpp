// The dual 8259A interrupt controller of the PC, and the null description
// used when there is none.
#include <kavro/delay.h>
#include <kavro/irq.h>
#include <kavro/printk.h>
#include <x86/i8259.h>
#include <x86/io.h>
#include <x86/legacy_standins.h>
#include <x86/irq.h>

unsigned int pic_cached_mask = 0xffff;
unsigned int pic_spurious_mask;
DEFINE_SPINLOCK(pic_lock);

namespace {
int pic_auto_eoi;
unsigned char pic_saved_elcr[2];

inline unsigned char cached_master_mask() { return pic_cached_mask & 0xff; }
inline unsigned char cached_slave_mask() { return (pic_cached_mask >> 8) & 0xff; }

// Writes the byte of the cached mask that holds irq; the lock is held.
void write_cached_mask(unsigned int irq)
{
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

// Reads the in-service register of irq's controller: is the interrupt real?
bool i8259A_irq_real(unsigned int irq)
{
	const u16 cmd = irq < 8 ? PIC_MASTER_CMD : PIC_SLAVE_CMD;
	const unsigned int bit = 1U << (irq & 7);

	outb(0x0b, cmd); // OCW3: select the in-service register
	const bool real = inb(cmd) & bit;
	outb(0x0a, cmd); // back to the request register
	return real;
}

// A port write during initialisation, followed by the settle time.
void outb_pic(u8 val, u16 port)
{
	outb(val, port);
	udelay(2);
}
} // namespace

void mask_8259A_irq(unsigned int irq)
{
	unsigned long flags;

	spin_lock_irqsave(&pic_lock, flags);
	pic_cached_mask |= 1U << irq;
	write_cached_mask(irq);
	spin_unlock_irqrestore(&pic_lock, flags);
}

void unmask_8259A_irq(unsigned int irq)
{
	unsigned long flags;

	spin_lock_irqsave(&pic_lock, flags);
	pic_cached_mask &= ~(1U << irq);
	write_cached_mask(irq);
	spin_unlock_irqrestore(&pic_lock, flags);
}

void disable_8259A_irq(struct irq_data *data) { mask_8259A_irq(data->irq); }
void enable_8259A_irq(struct irq_data *data) { unmask_8259A_irq(data->irq); }

int i8259A_irq_pending(unsigned int irq)
{
	const unsigned int mask = 1U << irq;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&pic_lock, flags);
	if (irq < 8)
		ret = inb(PIC_MASTER_CMD) & mask;
	else
		ret = inb(PIC_SLAVE_CMD) & (mask >> 8);
	spin_unlock_irqrestore(&pic_lock, flags);
	return ret;
}

// Masks the interrupt being handled and acknowledges it with a specific
// end-of-interrupt. An interrupt on an already masked line that is not in
// service is spurious: reported once per line, counted every time.
void mask_and_ack_8259A(struct irq_data *data)
{
	const unsigned int irq = data->irq;
	const unsigned int irqmask = 1U << irq;
	unsigned long flags;

	spin_lock_irqsave(&pic_lock, flags);
	if (pic_cached_mask & irqmask) {
		if (!i8259A_irq_real(irq)) {
			if (!(pic_spurious_mask & irqmask)) {
				printk_deferred(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				pic_spurious_mask |= irqmask;
			}
			__atomic_fetch_add(&irq_error_count, 1, __ATOMIC_RELAXED);
		}
	} else {
		pic_cached_mask |= irqmask;
	}

	if (irq & 8) {
		inb(PIC_SLAVE_IMR); // a dummy read
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask(), PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
	spin_unlock_irqrestore(&pic_lock, flags);
}

struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_startup = nullptr,
	.irq_shutdown = nullptr,
	.irq_enable = nullptr,
	.irq_disable = disable_8259A_irq,
	.irq_ack = nullptr,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
	.flags = 0,
};

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, nullptr);
	irq_modify_status(irq, 0, IRQ_LEVEL);
	enable_irq(irq);
	lapic_assign_legacy_vector(irq, true);
}

void init_8259A(int auto_eoi)
{
	unsigned long flags;

	pic_auto_eoi = auto_eoi;

	spin_lock_irqsave(&pic_lock, flags);
	outb(0xff, PIC_MASTER_IMR); // mask every master line

	outb_pic(0x11, PIC_MASTER_CMD);          // ICW1: cascade, edge, ICW4 follows
	outb_pic(0x30, PIC_MASTER_IMR);          // ICW2: IRQ 0-7 on vectors 0x30-0x37
	outb_pic(1U << PIC_CASCADE_IR, PIC_MASTER_IMR); // ICW3: slave on input 2
	outb_pic(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR); // ICW4: 8086 mode, automatic EOI if asked

	outb_pic(0x11, PIC_SLAVE_CMD);
	outb_pic(0x38, PIC_SLAVE_IMR);            // IRQ 8-15 on vectors 0x38-0x3f
	outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);  // cascade identity
	outb_pic(0x01, PIC_SLAVE_IMR);            // the slave never uses automatic EOI

	// In automatic EOI mode there is nothing to acknowledge.
	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100); // let the controllers settle
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
	spin_unlock_irqrestore(&pic_lock, flags);
}

void mask_8259A()
{
	unsigned long flags;

	spin_lock_irqsave(&pic_lock, flags);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	spin_unlock_irqrestore(&pic_lock, flags);
}

void unmask_8259A()
{
	unsigned long flags;

	spin_lock_irqsave(&pic_lock, flags);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
	spin_unlock_irqrestore(&pic_lock, flags);
}

namespace {
void legacy_pic_noop() {}
void legacy_pic_uint_noop(unsigned int irq) {}
void legacy_pic_int_noop(int auto_eoi) {}
int legacy_pic_irq_pending_noop(unsigned int irq) { return 0; }
int legacy_pic_probe() { return 0; }
} // namespace

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

int probe_8259A()
{
	unsigned long flags;

	// Firmware vouches for a PC-AT compatible pair: no need to look.
	if (pcat_compatible)
		return legacy_pic->nr_legacy_irqs;

	// Mask everything but the cascade and read it back: anything else
	// means no controller answers.
	spin_lock_irqsave(&pic_lock, flags);
	outb(0xff, PIC_SLAVE_IMR);
	outb(0xfb, PIC_MASTER_IMR);
	const unsigned char probe = inb(PIC_MASTER_IMR);
	spin_unlock_irqrestore(&pic_lock, flags);
	if (probe != 0xfb) {
		pr_info("Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	return legacy_pic->nr_legacy_irqs;
}

int i8259A_suspend()
{
	// IRQ 0, 1 and 2 stay edge-triggered on the master, 8 and 13 on the slave.
	pic_saved_elcr[0] = inb(PIC_ELCR1) & 0xf8;
	pic_saved_elcr[1] = inb(PIC_ELCR2) & 0xde;
	return 0;
}

void i8259A_resume()
{
	init_8259A(pic_auto_eoi);
	outb(pic_saved_elcr[0], PIC_ELCR1);
	outb(pic_saved_elcr[1], PIC_ELCR2);
}

// Leaves the controllers quiet for whatever runs next; no lock, the
// machine is going down.
void i8259A_shutdown()
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

namespace {
struct syscore_ops i8259_syscore_ops = {i8259A_suspend, i8259A_resume, i8259A_shutdown, nullptr};
} // namespace

// A device-initialisation step.
int __init i8259A_init_ops()
{
	if (legacy_pic == &default_legacy_pic)
		register_syscore_ops(&i8259_syscore_ops);
	return 0;
}
