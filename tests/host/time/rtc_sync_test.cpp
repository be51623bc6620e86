// Writing the NTP-disciplined time back to the CMOS clock: the write lands
// half a second before a whole second, every 11 minutes, and is retried two
// seconds later when the moment was missed or the write failed.
#include <gtest/gtest.h>

#include <kavro/hrtimer.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <x86/x86_init.h>

#include "hashq_services.h"
#include "hwaccess_services.h"
#include "time_services.h"

int __do_adjtimex(struct kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai);

namespace {
constexpr ktime_t MONO = 50000000000LL; // 50 s of uptime
constexpr ktime_t SEC = 1000000000LL;

int writes, write_result;
struct timespec64 written;

int record_write(const struct timespec64 *ts)
{
	writes++;
	written = *ts;
	return write_result;
}

void set_real(ktime_t real_ns) { host::set_ktime(real_ns - host_tk.offs_real); }

void synchronise(bool synced)
{
	struct kernel_timex txc = {};
	struct timespec64 ts = {1000, 0};
	s32 tai = 0;
	txc.modes = MOD_STATUS;
	txc.status = synced ? 0 : STA_UNSYNC;
	__do_adjtimex(&txc, &ts, &tai);
}

// Lets real time run to t, firing timers and running queued work.
void run_until(ktime_t real_ns)
{
	set_real(real_ns);
	hrtimer_run_queues();
	host::run_pending_work();
}

class RtcSync : public testing::Test {
protected:
	void SetUp() override
	{
		host::set_ktime(MONO);
		hrtimers_init();
		host_tk.offs_real = 1000 * SEC - MONO; // real time 1000 s now
		host_tk.clock_set_seq++;
		ntp_init();
		writes = 0;
		write_result = 0;
		x86_platform.set_wallclock = record_write;
	}
};
} // namespace

TEST_F(RtcSync, WritesNearTheSecondAndRearms)
{
	struct {
		const char *what;
		ktime_t now;
		int result;
		int writes;
		time64_t written_sec;
		ktime_t next; // real time of the next attempt
	} cases[] = {
		// 1000.49 s: 999.99 s is set, rounded up to 1000 s.
		{"inside the window", 1000 * SEC + 490000000, 0, 1, 1000, 1659 * SEC + SEC / 2},
		{"just past the second", 1000 * SEC + 520000000, 0, 1, 1000, 1659 * SEC + SEC / 2},
		{"window missed", 1000 * SEC + 700000000, 0, 0, 0, 1001 * SEC + SEC / 2},
		{"write failed", 1000 * SEC + 490000000, -5, 1, 1000, 1001 * SEC + SEC / 2},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		write_result = c.result;
		set_real(c.now);
		synchronise(true);
		ntp_notify_cmos_timer(false);
		host::run_pending_work();
		EXPECT_EQ(writes, c.writes);
		if (c.writes) {
			EXPECT_EQ(written.tv_sec, c.written_sec);
			EXPECT_EQ(written.tv_nsec, 0);
		}
		// Nothing before the planned moment, a new attempt right after.
		write_result = -5;
		run_until(c.next - 1000);
		EXPECT_EQ(writes, c.writes);
		run_until(c.next + 1000);
		EXPECT_EQ(writes, c.writes + 1);
		EXPECT_EQ(written.tv_sec, c.next / SEC);
	}
}

TEST_F(RtcSync, NothingWithoutSynchronisationOrClock)
{
	set_real(1000 * SEC + 490000000);
	synchronise(false);
	ntp_notify_cmos_timer(false);
	host::run_pending_work();
	EXPECT_EQ(writes, 0);

	// No persistent clock and no RTC device: the attempts stop.
	write_result = -19;
	synchronise(true);
	ntp_notify_cmos_timer(false);
	host::run_pending_work();
	EXPECT_EQ(writes, 1);
	run_until(1002 * SEC);
	run_until(1700 * SEC);
	EXPECT_EQ(writes, 1);
}
