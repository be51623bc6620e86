// Services the TSC calibration uses from code that is not built yet.
#include <kavro/compiler.h>
#include <kavro/math.h>
#include <x86/tsc.h>

// Stand-in until the local APIC timer exists: keeps the period calibration found for it.
__weak unsigned int lapic_timer_period;

// Stand-in until the TSC-adjust code exists: IA32_TSC_ADJUST is left as the firmware set it.
__weak bool tsc_store_and_check_tsc_adjust(bool bootcpu) { return false; }

// Stand-in until the clock-source core exists: the multiplier and shift that turn
// counts at rate from into units at rate to, the multiplier within 32 bits and the
// product within 64 bits for maxsec seconds of counts.
__weak void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
	u32 sft, sftacc = 32;

	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	for (sft = 32; sft > 0; sft--) {
		tmp = static_cast<u64>(to) << sft;
		tmp += from / 2;
		tmp = div_u64(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = static_cast<u32>(tmp);
	*shift = sft;
}
