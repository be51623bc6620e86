// The delay between accesses to slow ISA devices: a write to an unused
// port, or a short busy wait, chosen by boot parameter or by machine.
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/io.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>

// Also the "io_delay_type" sysctl, so it is read afresh on every delay.
int io_delay_type = IO_DELAY_TYPE_0X80;
bool io_delay_override;

void native_io_delay()
{
	switch (__atomic_load_n(&io_delay_type, __ATOMIC_RELAXED)) {
	case IO_DELAY_TYPE_0XED:
		outb(0, 0xed);
		break;
	case IO_DELAY_TYPE_UDELAY:
		__const_udelay(2 * UDELAY_MULT);
		break;
	case IO_DELAY_TYPE_NONE:
		break;
	default:
		outb(0, 0x80);
		break;
	}
}

namespace {
// Some laptops hang when port 0x80 is written: they get port 0xed.
int __init dmi_io_delay_0xed_port(const struct dmi_system_id *id)
{
	if (io_delay_type == IO_DELAY_TYPE_0X80) {
		pr_notice("%s: using 0xed I/O delay port\n", id->ident);
		io_delay_type = IO_DELAY_TYPE_0XED;
	}
	return 0;
}

#define QUANTA_BOARD(label, board)                                                      \
	{                                                                               \
		dmi_io_delay_0xed_port, label,                                         \
		{DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, board)}, \
	}

const struct dmi_system_id io_delay_dmi_table[] __initconst = {
	QUANTA_BOARD("Compaq Presario V6000", "30B7"),
	QUANTA_BOARD("HP Pavilion dv9000z", "30B9"),
	QUANTA_BOARD("HP Pavilion dv6000", "30B8"),
	QUANTA_BOARD("HP Pavilion tx1000", "30BF"),
	QUANTA_BOARD("Presario F700", "30D3"),
	{},
};
} // namespace

void __init io_delay_init()
{
	if (!io_delay_override)
		dmi_check_system(io_delay_dmi_table);
}

int __init io_delay_param(char *s)
{
	static constexpr struct {
		const char *name;
		int type;
	} choices[] = {
		{"0x80", IO_DELAY_TYPE_0X80},
		{"0xed", IO_DELAY_TYPE_0XED},
		{"udelay", IO_DELAY_TYPE_UDELAY},
		{"none", IO_DELAY_TYPE_NONE},
	};

	if (!s)
		return -EINVAL;
	for (const auto &c : choices) {
		if (!strcmp(s, c.name)) {
			io_delay_type = c.type;
			io_delay_override = true;
			return 0;
		}
	}
	return -EINVAL;
}
early_param("io_delay", io_delay_param);
