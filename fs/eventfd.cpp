// eventfd: a counter that writes add to and reads take, with poll, and the
// context kernel users signal directly.
#include <kavro/anon_inodes.h>
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/eventfd.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/idr.h>
#include <kavro/poll.h>
#include <kavro/read_write.h>
#include <kavro/refcount.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/wait.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

struct eventfd_ctx {
	refcount_t refs;
	struct wait_queue_head wqh;
	u64 count; // changed only under wqh.lock
	unsigned int flags;
	int id;
};

namespace {

constexpr u64 EVENTFD_OVERFLOW = ~0ULL;
constexpr unsigned int EFD_SHARED_FCNTL_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr unsigned int EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;

DEFINE_IDA(eventfd_ida);

// Wake-ups in progress on each processor: the wake happens under the queue
// lock with interrupts off, so the caller cannot move meanwhile.
int eventfd_wake_depth[NR_CPUS];

inline void *poll_key(unsigned int mask) { return reinterpret_cast<void *>(static_cast<unsigned long>(mask)); }

// Wakes the waiters of ctx (lock held) with key, marked as inside a wake-up.
void eventfd_wake_locked(struct eventfd_ctx *ctx, unsigned int key)
{
	const unsigned int cpu = smp_processor_id();
	eventfd_wake_depth[cpu]++;
	if (waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(key));
	eventfd_wake_depth[cpu]--;
}

void eventfd_free_ctx(struct eventfd_ctx *ctx)
{
	if (ctx->id >= 0)
		ida_free(&eventfd_ida, static_cast<unsigned int>(ctx->id));
	kfree(ctx);
}

int eventfd_release(struct inode *, struct file *file)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	__wake_up(&ctx->wqh, TASK_NORMAL, 1, poll_key(POLLHUP));
	eventfd_ctx_put(ctx);
	return 0;
}

unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	poll_wait(file, &ctx->wqh, wait);
	// Every change happens under the queue lock, which the registration
	// took: a change after this read wakes the poller.
	const u64 count = READ_ONCE(ctx->count);
	unsigned int events = 0;
	if (count > 0)
		events |= POLLIN;
	if (count == EVENTFD_OVERFLOW)
		events |= POLLERR;
	if (EVENTFD_OVERFLOW - 1 > count)
		events |= POLLOUT;
	return events;
}

// With the queue lock held: sleeps (the lock dropped meanwhile) until
// ready(ctx) holds; 0, or -ERESTARTSYS for a signal (lock still held).
template <typename Ready>
int eventfd_wait_locked(struct eventfd_ctx *ctx, Ready ready)
{
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	int ret = 0;
	while (!ready(ctx)) {
		ret = do_wait_intr_irq(&ctx->wqh, &wait);
		if (ret)
			break;
	}
	list_del_init(&wait.entry);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t eventfd_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	if (iov_iter_count(to) < sizeof(u64))
		return -EINVAL;
	u64 ucnt = 0;
	spin_lock_irq(&ctx->wqh.lock);
	if (!ctx->count) {
		if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIO_NOWAIT)) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		if (eventfd_wait_locked(ctx, [](struct eventfd_ctx *c) { return c->count != 0; })) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -ERESTARTSYS;
		}
	}
	eventfd_ctx_do_read(ctx, &ucnt);
	eventfd_wake_locked(ctx, POLLOUT);
	spin_unlock_irq(&ctx->wqh.lock);
	if (_copy_to_iter(&ucnt, sizeof(ucnt), to) != sizeof(ucnt))
		return -EFAULT;
	return sizeof(ucnt);
}

ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, s64 *)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	if (count != sizeof(u64))
		return -EINVAL;
	u64 ucnt;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == EVENTFD_OVERFLOW)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (EVENTFD_OVERFLOW - ctx->count <= ucnt) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		if (eventfd_wait_locked(ctx, [ucnt](struct eventfd_ctx *c) { return EVENTFD_OVERFLOW - c->count > ucnt; })) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -ERESTARTSYS;
		}
	}
	ctx->count += ucnt;
	eventfd_wake_locked(ctx, POLLIN);
	spin_unlock_irq(&ctx->wqh.lock);
	return sizeof(ucnt);
}

void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(f->private_data);
	spin_lock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(ctx->count));
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-id: %d\n", ctx->id);
	seq_printf(m, "eventfd-semaphore: %d\n", (ctx->flags & EFD_SEMAPHORE) ? 1 : 0);
}

const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.write = eventfd_write,
	.read_iter = eventfd_read,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

} // namespace

bool eventfd_signal_allowed(void) { return !eventfd_wake_depth[smp_processor_id()]; }

void eventfd_signal_mask(struct eventfd_ctx *ctx, unsigned int mask)
{
	unsigned long flags = _raw_spin_lock_irqsave(&ctx->wqh.lock);
	// A wake-up handler that signals an eventfd again would recurse
	// without bound.
	if (WARN_ON_ONCE(!eventfd_signal_allowed())) {
		_raw_spin_unlock_irqrestore(&ctx->wqh.lock, flags);
		return;
	}
	if (ctx->count < EVENTFD_OVERFLOW)
		ctx->count++;
	eventfd_wake_locked(ctx, POLLIN | mask);
	_raw_spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt)
{
	*cnt = ((ctx->flags & EFD_SEMAPHORE) && ctx->count) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_entry *wait, u64 *cnt)
{
	unsigned long flags = _raw_spin_lock_irqsave(&ctx->wqh.lock);
	eventfd_ctx_do_read(ctx, cnt);
	list_del_init(&wait->entry);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
	_raw_spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

void eventfd_ctx_put(struct eventfd_ctx *ctx)
{
	if (refcount_dec_and_test(&ctx->refs))
		eventfd_free_ctx(ctx);
}

struct file *eventfd_fget(int fd)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return ERR_PTR<struct file>(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return ERR_PTR<struct file>(-EINVAL);
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return ERR_PTR<struct eventfd_ctx>(-EINVAL);
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	refcount_inc(&ctx->refs);
	return ctx;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return ERR_PTR<struct eventfd_ctx>(-EBADF);
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(fd_file(f));
	fdput(f);
	return ctx;
}

int do_eventfd(unsigned int count, int flags)
{
	const unsigned int uflags = static_cast<unsigned int>(flags);
	if (uflags & ~EFD_FLAGS_SET)
		return -EINVAL;
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(kmalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	refcount_set(&ctx->refs, 1);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = uflags;
	ctx->id = ida_alloc_range(&eventfd_ida, 0, 0x7fffffff, GFP_KERNEL);
	const unsigned int fflags = uflags & EFD_SHARED_FCNTL_FLAGS;
	const int fd = get_unused_fd_flags(fflags);
	if (fd < 0) {
		eventfd_free_ctx(ctx);
		return fd;
	}
	struct file *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, static_cast<int>(O_RDWR | fflags));
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		eventfd_free_ctx(ctx);
		return static_cast<int>(PTR_ERR(file));
	}
	file->f_mode |= FM_NOWAIT;
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

long __ia32_sys_eventfd2(const struct pt_regs *regs)
{
	return do_eventfd(static_cast<unsigned int>(regs->bx), static_cast<int>(regs->cx));
}

long __ia32_sys_eventfd(const struct pt_regs *regs) { return do_eventfd(static_cast<unsigned int>(regs->bx), 0); }
