// nanosleep against the modelled monotonic clock: the sleeping task's
// schedule() lets a chosen amount of time pass, optionally with a signal.
#include <gtest/gtest.h>

#include <kavro/hrtimer.h>
#include <kavro/restart_block.h>
#include <kavro/time64.h>
#include <x86/ptrace.h>
#include <x86/syscall_wrappers.h>

#include "hwaccess_services.h"
#include "refs_services.h"
#include "textsvc_services.h"
#include "time_services.h"

using host::set_ktime;

namespace {
bool signal_now;
alignas(64) host::fake_task sleeper; // as aligned as a task
ktime_t now_ns, step_ns;

void sleep_passes()
{
	now_ns += step_ns;
	set_ktime(now_ns);
	hrtimer_run_queues();
}

struct ts32 {
	s32 sec, nsec;
};
struct ts64 {
	s64 sec;
	s64 nsec;
};

class Nanosleep : public testing::Test {
protected:
	void SetUp() override
	{
		host::set_current_task(&sleeper);
		now_ns = 1000000000;
		set_ktime(now_ns);
		hrtimers_init();
		signal_now = false;
		host::set_schedule_hook(sleep_passes);
	}
	void TearDown() override
	{
		host::set_schedule_hook(nullptr);
		host::set_current_task(nullptr);
	}
};
} // namespace

// A signal cuts the sleep short once it is pending.
bool signal_pending_current(void) { return signal_now; }

TEST_F(Nanosleep, RequestsAndClocks)
{
	struct {
		const char *what;
		long clock; // -100: plain nanosleep
		long flags;
		s32 sec, nsec;
		long ret;
	} cases[] = {
		{"nanosleep runs out", -100, 0, 0, 1500000, 0},
		{"nanoseconds out of range", -100, 0, 0, 1000000000, -22},
		{"negative seconds", -100, 0, -1, 0, -22},
		{"monotonic", 1, 0, 0, 1500000, 0},
		{"absolute deadline already passed", 1, 1, 0, 5, 0},
		{"real time", 0, 0, 0, 1000, 0},
		{"raw clock has no sleep", 4, 0, 0, 1000, -95},
		{"no clock 10", 10, 0, 0, 1000, -22},
		{"id beyond the table", 12, 0, 0, 1000, -22},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct ts32 req = {c.sec, c.nsec};
		struct pt_regs regs = {};
		step_ns = 2000000;
		long ret;
		if (c.clock == -100) {
			regs.bx = reinterpret_cast<unsigned long>(&req);
			ret = __ia32_sys_nanosleep_time32(&regs);
		} else {
			regs.bx = static_cast<unsigned long>(c.clock);
			regs.cx = static_cast<unsigned long>(c.flags);
			regs.dx = reinterpret_cast<unsigned long>(&req);
			ret = __ia32_sys_clock_nanosleep_time32(&regs);
		}
		EXPECT_EQ(ret, c.ret);
	}
	struct pt_regs regs = {};
	regs.bx = 8; // unreadable request
	EXPECT_EQ(__ia32_sys_nanosleep_time32(&regs), -14);
}

// An interrupted relative sleep reports what was left and restarts for the
// same deadline; an absolute one is restarted unchanged and writes nothing.
TEST_F(Nanosleep, InterruptedSleepRestarts)
{
	struct ts32 req = {0, 1500000}, rem = {-1, -1};
	struct pt_regs regs = {};
	regs.bx = reinterpret_cast<unsigned long>(&req);
	regs.cx = reinterpret_cast<unsigned long>(&rem);
	step_ns = 500000;
	signal_now = true;
	EXPECT_EQ(__ia32_sys_nanosleep_time32(&regs), -516);
	// 1 ms left, plus the 50 us slack of the hard expiry.
	EXPECT_EQ(rem.sec, 0);
	EXPECT_EQ(rem.nsec, 1050000);
	struct restart_block *rb = current_restart_block();
	EXPECT_EQ(rb->fn, hrtimer_nanosleep_restart);
	EXPECT_EQ(rb->nanosleep.expires, 1000000000 + 1550000);
	EXPECT_EQ(rb->nanosleep.clockid, 1);

	// The restart sleeps to the same deadline.
	signal_now = false;
	step_ns = 600000;
	EXPECT_EQ(rb->fn(rb), -516 + 516);
	EXPECT_GE(now_ns, 1000000000 + 1550000);

	// Without a place for the remaining time.
	regs.cx = 0;
	signal_now = true;
	step_ns = 100000;
	EXPECT_EQ(__ia32_sys_nanosleep_time32(&regs), -516);
	EXPECT_EQ(rb->fn, hrtimer_nanosleep_restart);

	// Absolute, 64-bit layout: restarted unchanged, nothing written.
	struct ts64 abs = {5, 0}, rem64 = {-1, -1};
	regs = {};
	regs.bx = 1;
	regs.cx = 1;
	regs.dx = reinterpret_cast<unsigned long>(&abs);
	regs.si = reinterpret_cast<unsigned long>(&rem64);
	EXPECT_EQ(__ia32_sys_clock_nanosleep(&regs), -514);
	EXPECT_EQ(rem64.sec, -1);
	EXPECT_EQ(rb->fn, do_no_restart_syscall);

	// Relative, 64-bit layout: the remaining time in that layout.
	struct ts64 rel = {1, 0};
	regs.cx = 0;
	regs.dx = reinterpret_cast<unsigned long>(&rel);
	step_ns = 250000000;
	EXPECT_EQ(__ia32_sys_clock_nanosleep(&regs), -516);
	EXPECT_EQ(rem64.sec, 0);
	EXPECT_EQ(rem64.nsec, 750050000);
}
