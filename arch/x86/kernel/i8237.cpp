// The two 8237 DMA controllers: their state is lost across a system
// suspend, so the resume puts every channel back to a known state.
#include <kavro/init.h>
#include <kavro/errno.h>
#include <x86/io.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>
#include <x86/x86_init.h>

DEFINE_SPINLOCK(dma_spin_lock);

namespace {
struct dma_channel_ports {
	u16 page; // 0: the channel has no page register
	u16 addr;
	u16 count;
};
constexpr dma_channel_ports dma_channels[8] = {
	{0x87, 0x00, 0x01}, {0x83, 0x02, 0x03}, {0x81, 0x04, 0x05}, {0x82, 0x06, 0x07},
	{0, 0xc0, 0xc2},    {0x8b, 0xc4, 0xc6}, {0x89, 0xc8, 0xca}, {0x8a, 0xcc, 0xce},
};
constexpr u16 DMA1_CLEAR_FF = 0x0d;
constexpr u16 DMA2_CLEAR_FF = 0xda;
constexpr u16 DMA2_MASK_REG = 0xd4;

struct syscore_ops i8237_syscore_ops = {nullptr, i8237A_resume, nullptr};
} // namespace

void i8237A_resume()
{
	unsigned long flags;

	spin_lock_irqsave(&dma_spin_lock, flags);
	outb(0, DMA1_CLEAR_FF);
	outb(0, DMA2_CLEAR_FF);
	for (const auto &ch : dma_channels) {
		if (ch.page)
			outb(0, ch.page);
		// Low then high byte, through the controller's byte flip-flop.
		outb(0, ch.addr);
		outb(0, ch.addr);
		outb(0, ch.count);
		outb(0, ch.count);
	}
	// Unmask channel 4: the cascade from the first controller.
	outb(0, DMA2_MASK_REG);
	spin_unlock_irqrestore(&dma_spin_lock, flags);
}

// A device-initialisation step.
int __init i8237A_init_ops()
{
	// Nothing answers at the page register: no controller.
	if (inb(0x87) == 0xff)
		return -ENODEV;
	// Machines without legacy devices from after 2016 have none either.
	if (!x86_platform.legacy.pnpbios && dmi_get_bios_year() > 2016)
		return -ENODEV;
	register_syscore_ops(&i8237_syscore_ops);
	return 0;
}

device_initcall(i8237A_init_ops);
