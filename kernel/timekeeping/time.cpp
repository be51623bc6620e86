// The legacy time system calls and the copies of the user-space time
// layouts.
#include <kavro/capability.h>
#include <kavro/compiler.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <kavro/uaccess.h>
#include <kavro/vdso_time.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#include "tk_internal.h"

namespace {
struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
struct old_timex32 {
	u32 modes;
	s32 words[20]; // offset ... tai, in the order of the record
	u8 reserved[44];
};
static_assert(sizeof(struct old_timex32) == 128);


bool firsttime = true;
} // namespace

int get_old_timex32(struct kernel_timex *txc, const void __user *utp)
{
	struct old_timex32 tx32;

	memset(txc, 0, sizeof(*txc));
	if (copy_from_user(&tx32, utp, sizeof(tx32)))
		return -14;
	txc->modes = tx32.modes;
	long long *wide[] = {&txc->offset,    &txc->freq,      &txc->maxerror, &txc->esterror};
	for (int i = 0; i < 4; i++)
		*wide[i] = tx32.words[i];
	txc->status = tx32.words[4];
	txc->constant = tx32.words[5];
	txc->precision = tx32.words[6];
	txc->tolerance = tx32.words[7];
	txc->time.tv_sec = tx32.words[8];
	txc->time.tv_usec = tx32.words[9];
	txc->tick = tx32.words[10];
	txc->ppsfreq = tx32.words[11];
	txc->jitter = tx32.words[12];
	txc->shift = tx32.words[13];
	txc->stabil = tx32.words[14];
	txc->jitcnt = tx32.words[15];
	txc->calcnt = tx32.words[16];
	txc->errcnt = tx32.words[17];
	txc->stbcnt = tx32.words[18];
	// The TAI word is output only.
	return 0;
}

int put_old_timex32(void __user *utp, const struct kernel_timex *txc)
{
	struct old_timex32 tx32;

	memset(&tx32, 0, sizeof(tx32));
	tx32.modes = txc->modes;
	const long long wide[] = {txc->offset,	  txc->freq,	   txc->maxerror, txc->esterror, txc->status,
				  txc->constant,  txc->precision,  txc->tolerance, txc->time.tv_sec,
				  txc->time.tv_usec, txc->tick,	   txc->ppsfreq,  txc->jitter,	 txc->shift,
				  txc->stabil,	  txc->jitcnt,	   txc->calcnt,	  txc->errcnt,	 txc->stbcnt,
				  txc->tai};
	for (int i = 0; i < 20; i++)
		tx32.words[i] = static_cast<s32>(wide[i]);
	return copy_to_user(utp, &tx32, sizeof(tx32)) ? -14 : 0;
}

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone_rec *tz)
{
	if (tv && !timespec64_valid_settod(tv))
		return -22;
	int error = security_settime64(tv, tz);
	if (error)
		return error;
	if (tz) {
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -22;
		sys_tz = *tz;
		update_vsyscall_tz();
		if (firsttime) {
			firsttime = false;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

static long __do_sys_time32(s32 __user *tloc)
{
	s32 i = static_cast<s32>(ktime_get_real_seconds());

	if (tloc && put_user(i, tloc))
		return -14;
	return i;
}

static long __do_sys_stime32(const s32 __user *tptr)
{
	struct timespec64 tv;
	s32 t;

	if (get_user(t, tptr))
		return -14;
	tv.tv_sec = t;
	tv.tv_nsec = 0;
	int err = security_settime64(&tv, nullptr);
	if (err)
		return err;
	do_settimeofday64(&tv);
	return 0;
}

static long __do_sys_gettimeofday(void __user *tv, void __user *tz)
{
	if (tv) {
		struct timespec64 ts;
		ktime_get_real_ts64(&ts);
		struct old_timeval32 t = {static_cast<s32>(ts.tv_sec), static_cast<s32>(ts.tv_nsec / 1000)};
		if (copy_to_user(tv, &t, sizeof(t)))
			return -14;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -14;
	return 0;
}

static long __do_sys_settimeofday(const void __user *tv, const void __user *tz)
{
	struct timespec64 new_ts;
	struct timezone_rec new_tz;

	if (tv) {
		struct old_timeval32 t;
		if (copy_from_user(&t, tv, sizeof(t)))
			return -14;
		if (t.tv_usec < 0 || t.tv_usec >= 1000000)
			return -22;
		new_ts.tv_sec = t.tv_sec;
		new_ts.tv_nsec = static_cast<long>(t.tv_usec) * 1000;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -14;
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

static long __do_sys_adjtimex_time32(void __user *utp)
{
	struct kernel_timex txc;

	int err = get_old_timex32(&txc, utp);
	if (err)
		return err;
	int ret = do_adjtimex(&txc);
	// The record goes back whatever the result.
	return put_old_timex32(utp, &txc) ? -14 : ret;
}

// The entries of the system-call table: arguments in ebx, ecx.

long __ia32_sys_time32(const struct pt_regs *regs) { return __do_sys_time32(reinterpret_cast<s32 __user *>(regs->bx)); }

long __ia32_sys_stime32(const struct pt_regs *regs)
{
	return __do_sys_stime32(reinterpret_cast<const s32 __user *>(regs->bx));
}

long __ia32_sys_gettimeofday(const struct pt_regs *regs)
{
	return __do_sys_gettimeofday(reinterpret_cast<void __user *>(regs->bx), reinterpret_cast<void __user *>(regs->cx));
}

long __ia32_sys_settimeofday(const struct pt_regs *regs)
{
	return __do_sys_settimeofday(reinterpret_cast<const void __user *>(regs->bx),
				       reinterpret_cast<const void __user *>(regs->cx));
}

long __ia32_sys_adjtimex_time32(const struct pt_regs *regs)
{
	return __do_sys_adjtimex_time32(reinterpret_cast<void __user *>(regs->bx));
}
