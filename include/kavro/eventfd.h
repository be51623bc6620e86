// eventfd: a 64-bit counter behind a descriptor, written and read by user
// space and signalled directly by kernel users holding its context.
#pragma once

#include <kavro/types.h>

struct eventfd_ctx;
struct file;
struct wait_entry;

// The eventfd2 flags.
constexpr unsigned int EFD_SEMAPHORE = 0x1;

// Creates an eventfd with the initial count; returns its descriptor.
int do_eventfd(unsigned int count, int flags);

// A referenced file or context of descriptor fd (-EBADF, or -EINVAL for
// a file that is no eventfd, as error pointers).
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
void eventfd_ctx_put(struct eventfd_ctx *ctx);

// Adds 1 to the count (not past the overflow value) and wakes the waiters
// with POLLIN plus mask; callable from interrupt context.
void eventfd_signal_mask(struct eventfd_ctx *ctx, unsigned int mask);
inline void eventfd_signal(struct eventfd_ctx *ctx) { eventfd_signal_mask(ctx, 0); }
// Whether the caller runs inside an eventfd wake-up (where a new signal
// would recurse).
bool eventfd_signal_allowed(void);

// With the queue lock held: takes 1 (semaphore mode) or the whole count.
void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt);
// Consumes as above and removes wait from the queue: 0 when something
// was taken, else -EAGAIN.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_entry *wait, u64 *cnt);
