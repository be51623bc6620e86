// The NTP discipline: slews, leap seconds and request clamping.
#include <gtest/gtest.h>

#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>

int __do_adjtimex(struct kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai);

namespace {
constexpr u64 BASE_TICK = 10000000ULL << 32;

int request(unsigned int modes, long long offset = 0, int status = 0, long long freq = 0, long long constant = 0,
	    struct kernel_timex *out = nullptr, time64_t now = 1000000, s32 *tai = nullptr)
{
	struct kernel_timex txc;
	struct timespec64 ts = {now, 500000000};
	s32 local_tai = 0;

	memset(&txc, 0, sizeof(txc));
	txc.modes = modes;
	txc.offset = offset;
	txc.status = status;
	txc.freq = freq;
	txc.constant = constant;
	int ret = __do_adjtimex(&txc, &ts, tai ? tai : &local_tai);
	if (out)
		*out = txc;
	return ret;
}

class Ntp : public testing::Test {
protected:
	void SetUp() override
	{
		// Back to a clean discipline: PLL on then off resets state and status.
		request(MOD_STATUS, 0, STA_PLL);
		request(MOD_STATUS | MOD_FREQUENCY | MOD_TIMECONST | MOD_MICRO, 0, 0, 0, 0);
		ntp_clear();
		ASSERT_EQ(ntp_tick_length(), BASE_TICK);
	}
};
} // namespace

TEST_F(Ntp, AdjtimeSlewsHalfAMillisecondPerSecond)
{
	struct kernel_timex txc;

	EXPECT_EQ(request((MOD_ADJTIME | MOD_OFFSET), 1000000, 0, 0, 0, &txc), TIME_ERROR);
	EXPECT_EQ(txc.offset, 0); // the old slew
	for (int s = 1; s <= 3; s++) {
		second_overflow(1000000 + s);
		EXPECT_EQ(ntp_tick_length(), BASE_TICK + (5000ULL << 32));
	}
	request((MOD_ADJTIME | MOD_NANO | MOD_OFFSET), 0, 0, 0, 0, &txc);
	EXPECT_EQ(txc.offset, 1000000 - 1500);
	request((MOD_ADJTIME | MOD_NANO | MOD_OFFSET), 0, 0, 0, 0, &txc);
	EXPECT_EQ(txc.offset, 1000000 - 1500); // reading changes nothing
	for (int s = 4; s <= 2000; s++)
		second_overflow(1000000 + s);
	request((MOD_ADJTIME | MOD_NANO | MOD_OFFSET), 0, 0, 0, 0, &txc);
	EXPECT_EQ(txc.offset, 0);
	second_overflow(1002001);
	EXPECT_EQ(ntp_tick_length(), BASE_TICK);
}

TEST_F(Ntp, InsertedLeapSecondAtMidnight)
{
	const time64_t day = 19000LL * 86400, midnight = day + 86400;
	struct kernel_timex txc;
	s32 tai = 37;

	// A maximum error of 0 keeps the clock synchronised.
	request(MOD_STATUS | MOD_MAXERROR, 0, STA_INS);
	EXPECT_EQ(second_overflow(day + 23 * 3600), 0); // 23:00:00: armed
	EXPECT_EQ(ntp_get_next_leap(), midnight * 1000000000LL);
	// Read after midnight before the tick processed the leap: the state as
	// it will be.
	EXPECT_EQ(request(0, 0, 0, 0, 0, &txc, midnight, &tai), TIME_OOP);
	EXPECT_EQ(txc.time.tv_sec, midnight - 1);
	EXPECT_EQ(txc.tai, 38);
	EXPECT_EQ(second_overflow(midnight - 1), 0);
	EXPECT_EQ(second_overflow(midnight), -1);
	EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
	EXPECT_EQ(second_overflow(midnight + 1), 0);
	tai = 38;
	EXPECT_EQ(request(0, 0, 0, 0, 0, &txc, midnight + 2, &tai), TIME_WAIT);
	request(MOD_STATUS, 0, 0);
	second_overflow(midnight + 3);
	EXPECT_EQ(request(0, 0, 0, 0, 0, &txc, midnight + 4, &tai), TIME_OK);
}

TEST_F(Ntp, DeletedLeapSecond)
{
	const time64_t day = 19001LL * 86400;

	request(MOD_STATUS, 0, STA_DEL);
	EXPECT_EQ(second_overflow(day + 100), 0);
	EXPECT_EQ(second_overflow(day + 86398), 0);
	EXPECT_EQ(second_overflow(day + 86399), 1);
	request(MOD_STATUS, 0, 0);
	second_overflow(day + 86400);
}

TEST_F(Ntp, RequestsAreClamped)
{
	struct kernel_timex txc;

	request(MOD_FREQUENCY, 0, 0, 600LL << 16, 0, &txc);
	EXPECT_EQ(txc.freq, 500LL << 16);
	request(MOD_TIMECONST, 0, 0, 0, 9, &txc);
	EXPECT_EQ(txc.constant, 10);
	request(MOD_TIMECONST | MOD_NANO, 0, 0, 0, 3, &txc);
	EXPECT_EQ(txc.constant, 3);
	EXPECT_TRUE(txc.status & STA_NANO);
	// Turning the PLL off resets the status to the request's bits alone.
	request(MOD_STATUS, 0, STA_PLL);
	request(MOD_STATUS, 0, STA_INS, 0, 0, &txc);
	EXPECT_EQ(txc.status, STA_INS);
	request(MOD_STATUS, 0, 0);
}

TEST_F(Ntp, PhaseOffsetSlewsTheTickLength)
{
	struct kernel_timex txc;

	request(MOD_STATUS | MOD_NANO, 0, STA_PLL);
	request(MOD_OFFSET, 1000000, 0, 0, 0, &txc); // 1 ms ahead, in ns
	EXPECT_GT(txc.offset, 0);
	u64 before = ntp_tick_length();
	second_overflow(1000001);
	// A quarter of the phase (time constant 0) is slewed in this second.
	EXPECT_GT(ntp_tick_length(), before);
	request(0, 0, 0, 0, 0, &txc);
	EXPECT_LT(txc.offset, 1000000);
	EXPECT_GT(txc.offset, 0);
	request(MOD_STATUS | MOD_MICRO, 0, 0);
}
