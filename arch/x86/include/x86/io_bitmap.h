// I/O port permissions: ioperm's per-task bitmap (shared with children
// until either changes it), iopl's emulated level 3, and the copy of the
// running task's permissions in the processor's task-state segment.
#pragma once

#include <kavro/refcount.h>
#include <kavro/types.h>
#include <x86/atomic64.h>
#include <x86/desc.h>

// One set of permissions; a 0 bit permits the port.
struct io_bitmap_obj {
	u64 seq;                 // a fresh io_bitmap_generation value at each change
	refcount_t refs;
	unsigned int used_bytes; // bytes from the start that permit any port (a multiple of 4)
	unsigned long bits[IO_BITMAP_LONGS];
};

extern atomic64_t io_bitmap_generation;
// Per processor: a virtual-machine exit cut the segment's limit down; the
// next bitmap update reloads the task register.
DECLARE_PER_CPU(bool, __tss_limit_invalid);

long ksys_ioperm(unsigned long from, unsigned long num, int turn_on);
// Re-evaluates the current task's TH_IO_BITMAP after a change.
void task_update_io_bitmap();
// Loads the current task's permissions into this processor's segment
// (interrupts disabled).
void native_tss_update_io_bitmap();
