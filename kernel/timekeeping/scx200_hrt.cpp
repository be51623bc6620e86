// The National Semiconductor SCx200 high-resolution timer: a 32-bit counter
// in the chip's configuration block, at 1 MHz or 27 MHz, as a clocksource.
#define MODULE_PARAM_PREFIX "scx200_hrt."
#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <x86/io.h>

#include "tk_internal.h"

namespace {
constexpr u32 HRT_COUNT = 8;	 // the counter, 32 bits
constexpr u32 HRT_CTRL = 13;	 // control: bit 0 enable, bit 1 27 MHz clock
constexpr u32 HRT_PORTS = 6;
constexpr u8 HRT_ENABLE = 1;
constexpr u8 HRT_27MHZ = 2;

u64 read_hrt(struct clocksource *cs) { return inl(static_cast<u16>(scx200_cb_base + HRT_COUNT)); }

struct clocksource cs_hrt = {
	.read = read_hrt,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "scx200_hrt",
	.rating = 250,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};
} // namespace

int scx200_hrt_mhz27;
int scx200_hrt_ppm;
module_param_named(mhz27, scx200_hrt_mhz27, int, 0);
module_param_named(ppm, scx200_hrt_ppm, int, 0);

int __init init_hrt_clocksource(void)
{
	if (!scx200_cb_base)
		return -19;
	// The correction comes from the command line: it must leave a rate.
	s64 freq = 1000000LL + scx200_hrt_ppm;
	if (scx200_hrt_mhz27)
		freq *= 27;
	if (freq <= 0 || freq > 0xffffffffLL)
		return -22;
	if (!request_region(scx200_cb_base + HRT_COUNT, HRT_PORTS, "NatSemi SCx200 High-Resolution Timer")) {
		pr_warn("unable to lock timer region\n");
		return -19;
	}
	outb(scx200_hrt_mhz27 ? HRT_ENABLE | HRT_27MHZ : HRT_ENABLE, static_cast<u16>(scx200_cb_base + HRT_CTRL));
	pr_info("enabling scx200 high-res timer (%s MHz +%d ppm)\n", scx200_hrt_mhz27 ? "27" : "1", scx200_hrt_ppm);
	return clocksource_register_hz(&cs_hrt, static_cast<u32>(freq));
}
device_initcall(init_hrt_clocksource);
