// The NTP kernel clock model's request record and its bits.
#pragma once

#include <kavro/types.h>

#ifdef KAVRO_HOST_TEST
// The C library's clock-model macros carry the same names.
#undef MOD_OFFSET
#undef MOD_FREQUENCY
#undef MOD_MAXERROR
#undef MOD_ESTERROR
#undef MOD_STATUS
#undef MOD_TIMECONST
#undef MOD_TAI
#undef MOD_SETOFFSET
#undef MOD_MICRO
#undef MOD_NANO
#undef MOD_TICK
#undef MOD_ADJTIME
#undef STA_PLL
#undef STA_PPSFREQ
#undef STA_PPSTIME
#undef STA_FLL
#undef STA_INS
#undef STA_DEL
#undef STA_UNSYNC
#undef STA_FREQHOLD
#undef STA_PPSSIGNAL
#undef STA_PPSJITTER
#undef STA_PPSWANDER
#undef STA_PPSERROR
#undef STA_CLOCKERR
#undef STA_NANO
#undef STA_MODE
#undef STA_CLK
#undef STA_RONLY
#undef TIME_OK
#undef TIME_INS
#undef TIME_DEL
#undef TIME_OOP
#undef TIME_WAIT
#undef TIME_ERROR
#endif

constexpr unsigned int MOD_OFFSET = 0x0001;
constexpr unsigned int MOD_FREQUENCY = 0x0002;
constexpr unsigned int MOD_MAXERROR = 0x0004;
constexpr unsigned int MOD_ESTERROR = 0x0008;
constexpr unsigned int MOD_STATUS = 0x0010;
constexpr unsigned int MOD_TIMECONST = 0x0020;
constexpr unsigned int MOD_TAI = 0x0080;
constexpr unsigned int MOD_SETOFFSET = 0x0100;
constexpr unsigned int MOD_MICRO = 0x1000;
constexpr unsigned int MOD_NANO = 0x2000;
constexpr unsigned int MOD_TICK = 0x4000;
constexpr unsigned int MOD_ADJTIME = 0x8000;

constexpr int STA_PLL = 0x0001;
constexpr int STA_PPSFREQ = 0x0002;
constexpr int STA_PPSTIME = 0x0004;
constexpr int STA_FLL = 0x0008;
constexpr int STA_INS = 0x0010;
constexpr int STA_DEL = 0x0020;
constexpr int STA_UNSYNC = 0x0040;
constexpr int STA_FREQHOLD = 0x0080;
constexpr int STA_PPSSIGNAL = 0x0100;
constexpr int STA_PPSJITTER = 0x0200;
constexpr int STA_PPSWANDER = 0x0400;
constexpr int STA_PPSERROR = 0x0800;
constexpr int STA_CLOCKERR = 0x1000;
constexpr int STA_NANO = 0x2000;
constexpr int STA_MODE = 0x4000;
constexpr int STA_CLK = 0x8000;
constexpr int STA_RONLY = 0xff00;

constexpr int TIME_OK = 0;
constexpr int TIME_INS = 1;
constexpr int TIME_DEL = 2;
constexpr int TIME_OOP = 3;
constexpr int TIME_WAIT = 4;
constexpr int TIME_ERROR = 5;

// The 64-bit request record (208 bytes).
struct kernel_timex_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct kernel_timex {
	unsigned int modes;
	int : 32;
	long long offset;
	long long freq;
	long long maxerror;
	long long esterror;
	int status;
	int : 32;
	long long constant;
	long long precision;
	long long tolerance;
	struct kernel_timex_timeval time;
	long long tick;
	long long ppsfreq;
	long long jitter;
	int shift;
	int : 32;
	long long stabil;
	long long jitcnt;
	long long calcnt;
	long long errcnt;
	long long stbcnt;
	int tai;
	int reserved[11];
};
static_assert(sizeof(struct kernel_timex) == 208);
