// The poll protocol: how a file's poll operation registers the caller on
// its wait queues and reports readiness, and the wait-queue table that
// select and poll sleep on.
#pragma once

#include <kavro/atomic.h>
#include <kavro/time64.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct file;
struct poll_table_struct;

// Poll event bits (the low 16 are the user's poll record bits).
constexpr unsigned int POLLIN = 0x0001;
constexpr unsigned int POLLPRI = 0x0002;
constexpr unsigned int POLLOUT = 0x0004;
constexpr unsigned int POLLERR = 0x0008;
constexpr unsigned int POLLHUP = 0x0010;
constexpr unsigned int POLLNVAL = 0x0020;
constexpr unsigned int POLLRDNORM = 0x0040;
constexpr unsigned int POLLRDBAND = 0x0080;
constexpr unsigned int POLLWRNORM = 0x0100;
constexpr unsigned int POLLWRBAND = 0x0200;
constexpr unsigned int POLLMSG = 0x0400;
constexpr unsigned int POLLRDHUP = 0x2000;
constexpr unsigned int POLL_BUSY_LOOP = 0x8000;
// The mask of a file without a poll operation.
constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

using poll_queue_proc = void (*)(struct file *file, struct wait_queue_head *wq, struct poll_table_struct *pt);

struct poll_table_struct {
	poll_queue_proc qproc;
	unsigned int key; // the events the caller wants (all bits when nobody narrowed it)
};
using poll_table = struct poll_table_struct;

// Registers the caller on wq through the table's queueing procedure (a
// table without one, as in a repeated pass, registers nothing), then a
// full barrier before the operation tests its state.
inline void poll_register_queue(struct file *file, struct wait_queue_head *wq, poll_table *p)
{
	if (p && p->qproc && wq)
		p->qproc(file, wq, p);
	smp_mb();
}
inline void poll_wait(struct file *file, struct wait_queue_head *wq, poll_table *p) { poll_register_queue(file, wq, p); }
// Whether the caller of a poll operation can wait at all.
inline bool poll_does_not_wait(const poll_table *p) { return !p || !p->qproc; }
// The events the caller asked for (all when no table is given).
inline unsigned int poll_requested_events(const poll_table *p) { return p ? p->key : ~0u; }
// The file's current mask through its poll operation, or the default mask.
unsigned int vfs_poll(struct file *file, poll_table *pt);

// One registration of a select or poll call.
struct poll_table_entry {
	struct file *filp;
	unsigned int key;
	struct wait_entry wait;
	struct wait_queue_head *wait_address;
};
struct poll_table_page;
constexpr int N_INLINE_POLL_ENTRIES = 18;

// The table of one select or poll call, on the caller's stack.
struct poll_wqueues {
	poll_table pt; // first, so that the queueing procedure finds the container
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
// end = now (monotonic) + sec s + nsec ns, saturating; 0/0 means no waiting.
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, s64 nsec);
// The slack of a sleep until end, in nanoseconds.
u64 select_estimate_accuracy(const struct timespec64 *end);
