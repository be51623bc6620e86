// The SCx200 high-resolution timer against modelled ports: enabled at the
// clock the parameters choose, registered at that rate, read from its port.
#include <gtest/gtest.h>

#include <kavro/clocksource.h>
#include <kavro/ioport.h>
#include <kavro/timekeeping.h>

#include "hwaccess_services.h"
#include "time_services.h"

#include "../../../kernel/timekeeping/tk_internal.h"
// The task header's "current" would rename the host timekeeper's field.
#undef current

namespace {
constexpr u32 CB_BASE = 0x9000;

struct clocksource *chosen()
{
	clocksource_done_booting();
	return host_tk.current;
}

// Cycles of one second, converted by the clocksource's factors.
u64 ns_of(struct clocksource *cs, u64 cycles) { return (cycles * cs->mult) >> cs->shift; }
} // namespace

TEST(Scx200, ClockChoiceAndRate)
{
	struct {
		int mhz27, ppm;
		u8 ctrl;
		u64 hz;
	} cases[] = {{0, 0, 1, 1000000}, {1, 0, 3, 27000000}, {0, 150, 1, 1000150}, {1, -20, 3, 26999460}};
	for (auto &c : cases) {
		host::io_reset();
		scx200_cb_base = CB_BASE;
		scx200_hrt_mhz27 = c.mhz27;
		scx200_hrt_ppm = c.ppm;
		host::set_port(CB_BASE + 8, 0x12345678);
		ASSERT_EQ(init_hrt_clocksource(), 0) << c.hz;
		EXPECT_EQ(host::port_value(CB_BASE + 13), c.ctrl) << c.hz;
		struct clocksource *cs = chosen();
		ASSERT_NE(cs, nullptr);
		EXPECT_STREQ(cs->name, "scx200_hrt");
		EXPECT_EQ(cs->rating, 250);
		EXPECT_EQ(cs->mask, 0xffffffffULL);
		EXPECT_EQ(cs->read(cs), 0x12345678u);
		EXPECT_NEAR(static_cast<double>(ns_of(cs, c.hz)), 1e9, 2.0) << c.hz;
		EXPECT_EQ(clocksource_unregister(cs), 0);
		release_region(CB_BASE + 8, 6);
	}
	scx200_hrt_mhz27 = 0;
	scx200_hrt_ppm = 0;
}

TEST(Scx200, RefusedWithoutChipPortsOrRate)
{
	host::io_reset();
	scx200_cb_base = 0;
	EXPECT_EQ(init_hrt_clocksource(), -19);

	// A correction that leaves no rate is refused before the chip is touched.
	scx200_cb_base = CB_BASE;
	scx200_hrt_ppm = -1000000;
	EXPECT_EQ(init_hrt_clocksource(), -22);
	EXPECT_EQ(host::io_log_count(), 0);
	scx200_hrt_ppm = 0;

	// Someone else holds the ports.
	ASSERT_NE(request_region(CB_BASE + 10, 1, "other"), nullptr);
	EXPECT_EQ(init_hrt_clocksource(), -19);
	EXPECT_EQ(host::io_log_count(), 0);
	release_region(CB_BASE + 10, 1);
	scx200_cb_base = 0;
}
