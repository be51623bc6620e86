// Small services of the legacy PC platform: the I/O-port delay, the CMOS
// clock registers and the wall clock on them, the standard resource
// reservations and the 8237 DMA controllers.
#pragma once

#include <kavro/ioport.h>
#include <kavro/spinlock.h>
#include <kavro/time64.h>
#include <kavro/types.h>

// I/O delay: 0 port 0x80, 1 port 0xed, 2 a 2 µs busy wait, 3 none; any
// other value behaves as 0.
enum : int {
	IO_DELAY_TYPE_0X80 = 0,
	IO_DELAY_TYPE_0XED = 1,
	IO_DELAY_TYPE_UDELAY = 2,
	IO_DELAY_TYPE_NONE = 3,
};
extern int io_delay_type;
extern bool io_delay_override;
void native_io_delay();
int io_delay_param(char *s);
void io_delay_init();

// The CMOS index/data port pair is serialised by cmos_lock: 0 when free,
// else (processor + 1) * 256 + register index.
extern volatile unsigned long cmos_lock;
constexpr u16 RTC_PORT_INDEX = 0x70;
constexpr u16 RTC_PORT_DATA = 0x71;
constexpr unsigned long cmos_lock_tag(unsigned int cpu, unsigned char addr)
{
	return (cpu + 1) * 256UL + addr;
}
unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);

void mach_get_cmos_time(struct timespec64 *now);
int mach_set_cmos_time(const struct timespec64 *now);
void read_persistent_clock64(struct timespec64 *ts);
int update_persistent_clock64(struct timespec64 now);
int add_rtc_cmos();

// Resource reservations of the PC.
void i386_reserve_resources();
void reserve_standard_io_resources();
void arch_remove_reservations(struct resource *avail);

// The 8237 DMA controllers.
extern spinlock_t dma_spin_lock;
int i8237A_init_ops();
void i8237A_resume();
