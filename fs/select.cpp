// select and poll: the wait-queue table that lets one task sleep on many
// files, and the select, pselect6, poll and ppoll calls with their time forms.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/hrtimer.h>
#include <kavro/poll.h>
#include <kavro/rcupdate.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
// Restart codes: restart the call only when no handler ran; restart through
// the task's restart record.
constexpr int RESTART_NO_HANDLER = 514;
constexpr int RESTART_THROUGH_BLOCK = 516;
} // namespace

unsigned int vfs_poll(struct file *file, poll_table *pt)
{
	if (!file->f_op->poll)
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}

// The registrations beyond the inline ones: page-sized tables.
struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry; // the next free one
	struct poll_table_entry entries[];
};

namespace {

constexpr size_t POLL_PAGE_SIZE = 4096;

inline bool page_full(const struct poll_table_page *p)
{
	return reinterpret_cast<const char *>(p->entry + 1) > reinterpret_cast<const char *>(p) + POLL_PAGE_SIZE;
}

int pollwake(struct wait_entry *wait, unsigned int mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
	const unsigned long k = reinterpret_cast<unsigned long>(key);
	if (k && !(k & entry->key))
		return 0;
	struct poll_wqueues *pwq = static_cast<struct poll_wqueues *>(wait->priv);
	struct wait_entry dummy = {};
	dummy.priv = pwq->polling_task;
	// The flag is set before the wake-up, so a task that tests it after
	// setting its state cannot miss this event.
	smp_wmb();
	WRITE_ONCE(pwq->triggered, 1);
	return default_wake_function(&dummy, mode, sync, key);
}

struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;
	struct poll_table_page *table = p->table;
	if (!table || page_full(table)) {
		struct poll_table_page *new_table = static_cast<struct poll_table_page *>(kmalloc(POLL_PAGE_SIZE, GFP_KERNEL));
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

void __pollwait(struct file *filp, struct wait_queue_head *wq, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wq;
	entry->key = p->key;
	entry->wait.flags = 0;
	entry->wait.priv = pwq;
	entry->wait.func = pollwake;
	add_wait_queue(wq, &entry->wait);
}

void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

// Sleeps until a registered queue is woken or the absolute monotonic
// expiry (none: no limit) passes; 0 when it ran to the expiry.
int poll_schedule_timeout(struct poll_wqueues *pwq, unsigned int state, ktime_t *expires, u64 slack)
{
	int rc = -EINTR;
	set_current_state(state);
	if (!READ_ONCE(pwq->triggered))
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}

constexpr s64 MAX_SLACK = 100 * NSEC_PER_MSEC;

// The absolute expiry of an end time, or null for "never".
ktime_t *end_to_expiry(const struct timespec64 *end_time, ktime_t *store)
{
	if (!end_time || end_time->tv_sec >= KTIME_SEC_MAX)
		return nullptr;
	*store = end_time->tv_sec * NSEC_PER_SEC + end_time->tv_nsec;
	return store;
}

} // namespace

void poll_initwait(struct poll_wqueues *pwq)
{
	pwq->pt.qproc = __pollwait;
	pwq->pt.key = ~0u;
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}

void poll_freewait(struct poll_wqueues *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	struct poll_table_page *p = pwq->table;
	while (p) {
		struct poll_table_entry *entry = p->entry;
		while (entry > p->entries) {
			entry--;
			free_poll_entry(entry);
		}
		struct poll_table_page *old = p;
		p = p->next;
		kfree(old);
	}
}

int poll_select_set_timeout(struct timespec64 *to, time64_t sec, s64 nsec)
{
	struct timespec64 ts = {sec, static_cast<long>(nsec)};
	if (sec < 0 || static_cast<u64>(nsec) >= static_cast<u64>(NSEC_PER_SEC))
		return -EINVAL;
	if (!sec && !nsec) {
		to->tv_sec = 0;
		to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, ts);
	}
	return 0;
}

u64 select_estimate_accuracy(const struct timespec64 *end)
{
	const u64 slack = task_timer_slack_ns();
	if (!slack)
		return 0;
	const s64 remaining = timespec64_to_ns(end) - ktime_get();
	if (remaining < 0)
		return slack;
	const s64 divisor = current->static_prio > 120 ? 200 : 1000;
	const s64 secs = remaining / NSEC_PER_SEC;
	s64 estimate;
	if (secs > MAX_SLACK / (NSEC_PER_SEC / divisor))
		estimate = MAX_SLACK;
	else
		estimate = (remaining % NSEC_PER_SEC) / divisor + secs * (NSEC_PER_SEC / divisor);
	if (estimate > MAX_SLACK)
		estimate = MAX_SLACK;
	return static_cast<u64>(estimate) > slack ? static_cast<u64>(estimate) : slack;
}

// select.

namespace {

constexpr unsigned int POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr unsigned int POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL;
constexpr unsigned int POLLEX_SET = POLLPRI | POLLNVAL;
constexpr unsigned int BITS_PER_WORD = 32;

struct fd_set_bits {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

inline size_t fds_bytes(int n) { return (static_cast<size_t>(n) + BITS_PER_WORD - 1) / BITS_PER_WORD * sizeof(long); }

// Under RCU: every requested descriptor below n must be open; the highest + 1.
int max_select_fd(int n, const struct fd_set_bits *fds)
{
	const struct fdtable *fdt = files_fdtable(current->files);
	const unsigned long *open_fds = fdt->open_fds;
	int max = -1;
	for (int word = 0; word * static_cast<int>(BITS_PER_WORD) < n; word++) {
		unsigned long set = fds->in[word] | fds->out[word] | fds->ex[word];
		const int base = word * static_cast<int>(BITS_PER_WORD);
		if (n - base < static_cast<int>(BITS_PER_WORD))
			set &= (1UL << (n - base)) - 1;
		if (!set)
			continue;
		if (set & ~open_fds[word])
			return -EBADF;
		max = base + static_cast<int>(BITS_PER_WORD) - 1 - __builtin_clzl(set);
	}
	return max + 1;
}

unsigned int select_poll_one(int fd, poll_table *wait, unsigned long in, unsigned long out, unsigned long bit)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return POLLNVAL;
	wait->key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) | ((out & bit) ? POLLOUT_SET : 0);
	const unsigned int mask = vfs_poll(fd_file(f), wait);
	fdput(f);
	return mask;
}

int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end_time)
{
	rcu_read_lock();
	int retval = max_select_fd(n, fds);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	n = retval;
	struct poll_wqueues table;
	poll_initwait(&table);
	poll_table *wait = &table.pt;
	bool timed_out = false;
	u64 slack = 0;
	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		wait->qproc = nullptr;
		timed_out = true;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);
	ktime_t expire, *to = nullptr;
	bool have_expiry = false;
	retval = 0;
	for (;;) {
		for (int word = 0; word * static_cast<int>(BITS_PER_WORD) < n; word++) {
			const unsigned long in = fds->in[word], out = fds->out[word], ex = fds->ex[word];
			const unsigned long all_bits = in | out | ex;
			if (!all_bits)
				continue;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			for (unsigned int j = 0; j < BITS_PER_WORD; j++) {
				const int fd = word * static_cast<int>(BITS_PER_WORD) + static_cast<int>(j);
				const unsigned long bit = 1UL << j;
				if (fd >= n)
					break;
				if (!(bit & all_bits))
					continue;
				const unsigned int mask = select_poll_one(fd, wait, in, out, bit);
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->qproc = nullptr;
				}
			}
			if (res_in)
				fds->res_in[word] = res_in;
			if (res_out)
				fds->res_out[word] = res_out;
			if (res_ex)
				fds->res_ex[word] = res_ex;
			cond_resched();
		}
		wait->qproc = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		if (!have_expiry) {
			to = end_to_expiry(end_time, &expire);
			have_expiry = true;
		}
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = true;
	}
	poll_freewait(&table);
	return retval;
}

int get_fd_set(size_t size, const void __user *ufdset, unsigned long *fdset)
{
	if (!ufdset) {
		memset(fdset, 0, size);
		return 0;
	}
	return copy_from_user(fdset, ufdset, size) ? -EFAULT : 0;
}

int set_fd_set(size_t size, void __user *ufdset, const unsigned long *fdset)
{
	if (!ufdset)
		return 0;
	return copy_to_user(ufdset, fdset, size) ? -EFAULT : 0;
}

constexpr size_t SELECT_STACK_ALLOC = 256;

int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec64 *end_time)
{
	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	const int max_fds = static_cast<int>(files_fdtable(current->files)->max_fds);
	rcu_read_unlock();
	if (n > max_fds)
		n = max_fds;
	unsigned long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];
	const size_t size = fds_bytes(n);
	unsigned long *bits = stack_fds;
	if (size > sizeof(stack_fds) / 6) {
		bits = static_cast<unsigned long *>(__kvmalloc_node_noprof(6 * size, nullptr, GFP_KERNEL, -1));
		if (!bits)
			return -ENOMEM;
	}
	const size_t words = size / sizeof(long);
	struct fd_set_bits fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words,
				  bits + 5 * words};
	int ret = get_fd_set(size, inp, fds.in);
	if (!ret)
		ret = get_fd_set(size, outp, fds.out);
	if (!ret)
		ret = get_fd_set(size, exp, fds.ex);
	if (!ret) {
		memset(fds.res_in, 0, 3 * size);
		ret = do_select(n, &fds, end_time);
		if (!ret && signal_pending(current))
			ret = -RESTART_NO_HANDLER;
		if (ret >= 0 && (set_fd_set(size, inp, fds.res_in) || set_fd_set(size, outp, fds.res_out) ||
				 set_fd_set(size, exp, fds.res_ex)))
			ret = -EFAULT;
	}
	if (bits != stack_fds)
		kvfree(bits);
	return ret;
}

// How a call writes back the time it had left.
enum poll_time_type { PT_TIMEVAL, PT_OLD_TIMEVAL, PT_TIMESPEC, PT_OLD_TIMESPEC };

int poll_select_finish(struct timespec64 *end_time, void __user *p, enum poll_time_type pt_type, int ret)
{
	WARN_ON_ONCE(ret == -RESTART_NO_HANDLER && !signal_pending(current));
	restore_saved_sigmask_unless(ret == -RESTART_NO_HANDLER);
	if (!p)
		return ret;
	// No task keeps sticky timeouts: the personality word does not exist yet.
	if (!end_time->tv_sec && !end_time->tv_nsec)
		return ret;
	s64 left = timespec64_to_ns(end_time) - ktime_get();
	if (left < 0)
		left = 0;
	const struct timespec64 rts = ns_to_timespec64(left);
	int fault;
	switch (pt_type) {
	case PT_TIMEVAL:
	case PT_OLD_TIMEVAL: {
		const s32 tv[2] = {static_cast<s32>(rts.tv_sec), static_cast<s32>(rts.tv_nsec / 1000)};
		fault = copy_to_user(p, tv, sizeof(tv)) ? -EFAULT : 0;
		break;
	}
	case PT_TIMESPEC:
		fault = put_timespec64(&rts, p);
		break;
	default:
		fault = put_old_timespec32(&rts, p);
		break;
	}
	// A call whose time was not updated cannot be restarted.
	if (fault && ret == -RESTART_NO_HANDLER)
		ret = -EINTR;
	return ret;
}

long kern_select(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tvp)
{
	struct timespec64 end_time, *to = nullptr;
	if (tvp) {
		s32 tv[2];
		if (copy_from_user(tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, static_cast<s64>(tv[0]) + tv[1] / USEC_PER_SEC,
					    static_cast<s64>(tv[1] % USEC_PER_SEC) * 1000))
			return -EINVAL;
	}
	const int ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, tvp, PT_TIMEVAL, ret);
}

inline void __user *uptr(unsigned long v) { return reinterpret_cast<void __user *>(v); }

// The end time of a timespec timeout of either layout (none: *to stays null).
int timespec_end_time(void __user *tsp, enum poll_time_type type, struct timespec64 *end_time, struct timespec64 **to)
{
	if (!tsp)
		return 0;
	struct timespec64 ts;
	if (type == PT_TIMESPEC ? get_timespec64(&ts, tsp) : get_old_timespec32(&ts, tsp))
		return -EFAULT;
	*to = end_time;
	return poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec);
}

long do_pselect(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
		const u64 __user *sigmask, size_t sigsetsize, enum poll_time_type type)
{
	struct timespec64 end_time, *to = nullptr;
	int ret = timespec_end_time(tsp, type, &end_time, &to);
	if (ret)
		return ret;
	ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, tsp, type, ret);
}

// pselect6's sixth argument: the mask pointer and its size.
long pselect6_common(const struct pt_regs *regs, enum poll_time_type type)
{
	const u64 __user *up = nullptr;
	size_t sigsetsize = 0;
	if (regs->bp) {
		if (regs->bp > 0xbffffff8UL)
			return -EFAULT;
		u32 block[2];
		if (copy_from_user(block, uptr(regs->bp), sizeof(block)))
			return -EFAULT;
		up = reinterpret_cast<const u64 __user *>(static_cast<unsigned long>(block[0]));
		sigsetsize = block[1];
	}
	return do_pselect(static_cast<int>(regs->bx), uptr(regs->cx), uptr(regs->dx), uptr(regs->si), uptr(regs->di),
			  up, sigsetsize, type);
}

} // namespace

long __ia32_sys_select(const struct pt_regs *regs)
{
	return kern_select(static_cast<int>(regs->bx), uptr(regs->cx), uptr(regs->dx), uptr(regs->si), uptr(regs->di));
}

long __ia32_sys_old_select(const struct pt_regs *regs)
{
	u32 a[5];
	if (copy_from_user(a, uptr(regs->bx), sizeof(a)))
		return -EFAULT;
	return kern_select(static_cast<int>(a[0]), uptr(a[1]), uptr(a[2]), uptr(a[3]), uptr(a[4]));
}

long __ia32_sys_pselect6(const struct pt_regs *regs) { return pselect6_common(regs, PT_TIMESPEC); }

long __ia32_sys_pselect6_time32(const struct pt_regs *regs) { return pselect6_common(regs, PT_OLD_TIMESPEC); }

// poll.

namespace {

struct user_pollfd {
	s32 fd;
	s16 events;
	s16 revents;
};

struct poll_list {
	struct poll_list *next;
	unsigned int len;
	struct user_pollfd entries[];
};

constexpr unsigned int N_STACK_PPS = 31;
constexpr unsigned int POLLFD_PER_PAGE = (4096 - sizeof(struct poll_list)) / sizeof(struct user_pollfd);

unsigned int do_pollfd(struct user_pollfd *pollfd, poll_table *pwait)
{
	const int fd = pollfd->fd;
	if (fd < 0)
		return 0;
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return POLLNVAL;
	const unsigned int filter = (static_cast<u16>(pollfd->events) & 0x27e7u) | POLLERR | POLLHUP;
	pwait->key = filter;
	const unsigned int mask = vfs_poll(fd_file(f), pwait) & filter;
	fdput(f);
	return mask;
}

int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	bool timed_out = false;
	u64 slack = 0;
	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		pt->qproc = nullptr;
		timed_out = true;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);
	ktime_t expire, *to = nullptr;
	bool have_expiry = false;
	int count = 0;
	for (;;) {
		for (struct poll_list *walk = list; walk; walk = walk->next) {
			for (unsigned int i = 0; i < walk->len; i++) {
				struct user_pollfd *pfd = walk->entries + i;
				const unsigned int mask = do_pollfd(pfd, pt);
				pfd->revents = static_cast<s16>(mask);
				if (mask) {
					count++;
					pt->qproc = nullptr;
				}
			}
		}
		pt->qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -RESTART_NO_HANDLER;
		}
		if (count || timed_out)
			break;
		if (!have_expiry) {
			to = end_to_expiry(end_time, &expire);
			have_expiry = true;
		}
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
			timed_out = true;
	}
	return count;
}

int do_sys_poll(void __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
	if (nfds > task_rlimit(current, RLIMIT_NOFILE))
		return -EINVAL;
	// The first records live on the stack, the rest in page-sized chunks.
	alignas(struct poll_list) char stack_pps[sizeof(struct poll_list) + N_STACK_PPS * sizeof(struct user_pollfd)];
	struct poll_list *const head = reinterpret_cast<struct poll_list *>(stack_pps);
	struct poll_list *walk = head;
	unsigned int len = nfds < N_STACK_PPS ? nfds : N_STACK_PPS;
	unsigned int todo = nfds;
	const char __user *src = static_cast<const char __user *>(ufds);
	int err = 0;
	walk->next = nullptr;
	for (;;) {
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, src + (nfds - todo) * sizeof(struct user_pollfd),
				   len * sizeof(struct user_pollfd))) {
			err = -EFAULT;
			break;
		}
		todo -= len;
		if (!todo)
			break;
		len = todo < POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE;
		walk->next = static_cast<struct poll_list *>(
			kmalloc(sizeof(struct poll_list) + len * sizeof(struct user_pollfd), GFP_KERNEL));
		walk = walk->next;
		if (!walk) {
			err = -ENOMEM;
			break;
		}
		walk->next = nullptr;
	}
	if (!err) {
		struct poll_wqueues table;
		poll_initwait(&table);
		const int fdcount = do_poll(head, &table, end_time);
		poll_freewait(&table);
		// Only the returned-events fields go back, and the whole array must be user memory.
		if (!access_ok(ufds, static_cast<size_t>(nfds) * sizeof(struct user_pollfd))) {
			err = -EFAULT;
		} else {
			unsigned int done = 0;
			for (walk = head; walk && !err; walk = walk->next) {
				for (unsigned int j = 0; j < walk->len; j++, done++) {
					if (copy_to_user(const_cast<char __user *>(src) + done * sizeof(struct user_pollfd) +
								 offsetof(struct user_pollfd, revents),
							 &walk->entries[j].revents, sizeof(s16))) {
						err = -EFAULT;
						break;
					}
				}
			}
			if (!err)
				err = fdcount;
		}
	}
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

long do_restart_poll(struct restart_block *restart_block);

// Arms the restart record of an interrupted poll with its absolute end time.
long poll_restart(void __user *ufds, unsigned int nfds, const struct timespec64 *end_time)
{
	struct restart_block *restart_block = current_restart_block();
	restart_block->poll.ufds = ufds;
	restart_block->poll.nfds = static_cast<int>(nfds);
	if (end_time) {
		restart_block->poll.tv_sec = static_cast<unsigned long>(end_time->tv_sec);
		restart_block->poll.tv_nsec = static_cast<unsigned long>(end_time->tv_nsec);
		restart_block->poll.has_timeout = 1;
	} else {
		restart_block->poll.has_timeout = 0;
	}
	restart_block->fn = do_restart_poll;
	return -RESTART_THROUGH_BLOCK;
}

long do_restart_poll(struct restart_block *restart_block)
{
	void __user *ufds = restart_block->poll.ufds;
	const unsigned int nfds = static_cast<unsigned int>(restart_block->poll.nfds);
	struct timespec64 end_time, *to = nullptr;
	if (restart_block->poll.has_timeout) {
		end_time.tv_sec = static_cast<s64>(restart_block->poll.tv_sec);
		end_time.tv_nsec = static_cast<long>(restart_block->poll.tv_nsec);
		to = &end_time;
	}
	const int ret = do_sys_poll(ufds, nfds, to);
	if (ret == -RESTART_NO_HANDLER)
		return poll_restart(ufds, nfds, to);
	return ret;
}

long ppoll_common(const struct pt_regs *regs, enum poll_time_type type)
{
	void __user *ufds = uptr(regs->bx);
	const unsigned int nfds = static_cast<unsigned int>(regs->cx);
	void __user *tsp = uptr(regs->dx);
	struct timespec64 end_time, *to = nullptr;
	int ret = timespec_end_time(tsp, type, &end_time, &to);
	if (ret)
		return ret;
	ret = set_user_sigmask(reinterpret_cast<const u64 __user *>(regs->si), regs->di);
	if (ret)
		return ret;
	ret = do_sys_poll(ufds, nfds, to);
	return poll_select_finish(&end_time, tsp, type, ret);
}

} // namespace

long __ia32_sys_poll(const struct pt_regs *regs)
{
	void __user *ufds = uptr(regs->bx);
	const unsigned int nfds = static_cast<unsigned int>(regs->cx);
	const int timeout_msecs = static_cast<int>(regs->dx);
	struct timespec64 end_time, *to = nullptr;
	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
	}
	const int ret = do_sys_poll(ufds, nfds, to);
	if (ret == -RESTART_NO_HANDLER)
		return poll_restart(ufds, nfds, to);
	return ret;
}

long __ia32_sys_ppoll(const struct pt_regs *regs) { return ppoll_common(regs, PT_TIMESPEC); }

long __ia32_sys_ppoll_time32(const struct pt_regs *regs) { return ppoll_common(regs, PT_OLD_TIMESPEC); }
