// timerfd: a timer whose expirations are counted and read from a descriptor,
// with the cancel-on-set report for absolute realtime timers.
// The alarm clocks run their timer as an alarm.
#include <kavro/alarmtimer.h>
#include <kavro/anon_inodes.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/hrtimer.h>
#include <kavro/list.h>
#include <kavro/poll.h>
#include <kavro/posix_timers.h>
#include <kavro/rcupdate.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timerfd.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

constexpr unsigned int TFD_TIMER_ABSTIME = 0x1, TFD_TIMER_CANCEL_ON_SET = 0x2;
constexpr unsigned int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
constexpr unsigned int TFD_CREATE_FLAGS = O_CLOEXEC | O_NONBLOCK;

struct timerfd_ctx {
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	ktime_t tintv;
	ktime_t moffs; // the realtime offset when armed, or KTIME_MAX once the clock was set
	struct wait_queue_head wqh; // its lock guards ticks, expired and settime_flags
	u64 ticks;
	int clockid;
	u16 expired;
	u16 settime_flags;
	struct rcu_callback rcu;
	struct list_head clist;
	spinlock_word cancel_lock;
	bool might_cancel;
};

LIST_HEAD(cancel_list);
DEFINE_SPINLOCK(cancel_list_lock);

inline bool isalarm(const struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

inline enum alarmtimer_type alarm_type(const struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

inline void *poll_key(unsigned int mask) { return reinterpret_cast<void *>(static_cast<unsigned long>(mask)); }

void timerfd_triggered(struct timerfd_ctx *ctx)
{
	unsigned long flags = _raw_spin_lock_irqsave(&ctx->wqh.lock);
	ctx->expired = 1;
	ctx->ticks++;
	__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
	_raw_spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

// Sets the timer up for its clock, disarmed.
void timerfd_init_timer(struct timerfd_ctx *ctx, unsigned int htmode)
{
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm, alarm_type(ctx), timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
}

int timerfd_try_to_cancel(struct timerfd_ctx *ctx)
{
	return isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
}

void __timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		unsigned long flags = _raw_spin_lock_irqsave(&cancel_list_lock);
		list_del_init(&ctx->clist);
		_raw_spin_unlock_irqrestore(&cancel_list_lock, flags);
	}
}

void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	unsigned long flags = _raw_spin_lock_irqsave(&ctx->cancel_lock);
	__timerfd_remove_cancel(ctx);
	_raw_spin_unlock_irqrestore(&ctx->cancel_lock, flags);
}

// The realtime clock was set since the timer was armed (lock held): take a
// new snapshot and report it once.
bool timerfd_canceled(struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
		return false;
	ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
	return true;
}

void timerfd_setup_cancel(struct timerfd_ctx *ctx, unsigned int flags)
{
	unsigned long irqflags = _raw_spin_lock_irqsave(&ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) && (flags & TFD_TIMER_ABSTIME) &&
	    (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			unsigned long f = _raw_spin_lock_irqsave(&cancel_list_lock);
			list_add(&ctx->clist, &cancel_list);
			_raw_spin_unlock_irqrestore(&cancel_list_lock, f);
		}
	} else {
		__timerfd_remove_cancel(ctx);
	}
	_raw_spin_unlock_irqrestore(&ctx->cancel_lock, irqflags);
}

ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
	const ktime_t remaining =
		isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : __hrtimer_get_remaining(&ctx->t.tmr, true);
	return remaining < 0 ? 0 : remaining;
}

// Moves an expired periodic timer past now by whole intervals; the
// intervals skipped.
u64 timerfd_forward_now(struct timerfd_ctx *ctx)
{
	if (isalarm(ctx))
		return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
	return hrtimer_forward(&ctx->t.tmr, ctx->t.tmr.base->get_time(), ctx->tintv);
}

void timerfd_restart(struct timerfd_ctx *ctx)
{
	if (isalarm(ctx)) {
		alarm_restart(&ctx->t.alarm);
		return;
	}
	hrtimer_start_range_ns(&ctx->t.tmr, hrtimer_get_softexpires(&ctx->t.tmr),
			       static_cast<u64>(hrtimer_get_expires(&ctx->t.tmr) - hrtimer_get_softexpires(&ctx->t.tmr)),
			       HRTIMER_MODE_ABS);
}

// Arms the timer (wqh lock held).
int timerfd_setup(struct timerfd_ctx *ctx, unsigned int flags, const struct itimerspec64 *ktmr)
{
	const unsigned int htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	const ktime_t texp = timespec64_to_ns(&ktmr->it_value);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec64_to_ns(&ktmr->it_interval);
	timerfd_init_timer(ctx, htmode);
	if (texp != 0) {
		if (!isalarm(ctx))
			hrtimer_start_range_ns(&ctx->t.tmr, texp, 0, htmode);
		else if (flags & TFD_TIMER_ABSTIME)
			alarm_start(&ctx->t.alarm, texp);
		else
			alarm_start_relative(&ctx->t.alarm, texp);
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = static_cast<u16>(flags & TFD_SETTIME_FLAGS);
	return 0;
}

void timerfd_free_rcu(struct rcu_callback *head) { kfree(container_of(head, struct timerfd_ctx, rcu)); }

int timerfd_release(struct inode *, struct file *file)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm);
	else
		hrtimer_cancel(&ctx->t.tmr);
	call_rcu(&ctx->rcu, timerfd_free_rcu);
	return 0;
}

unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	poll_wait(file, &ctx->wqh, wait);
	spin_lock_irq(&ctx->wqh.lock);
	const unsigned int events = ctx->ticks ? POLLIN : 0;
	spin_unlock_irq(&ctx->wqh.lock);
	return events;
}

ssize_t timerfd_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	if (iov_iter_count(to) < sizeof(u64))
		return -EINVAL;
	ssize_t res = 0;
	u64 ticks = 0;
	spin_lock_irq(&ctx->wqh.lock);
	if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIO_NOWAIT)) {
		res = -EAGAIN;
	} else {
		struct wait_entry wait;
		init_wait_entry(&wait, 0);
		while (!ctx->ticks) {
			if (do_wait_intr_irq(&ctx->wqh, &wait)) {
				res = -ERESTARTSYS;
				break;
			}
		}
		list_del_init(&wait.entry);
		__set_current_state(TASK_RUNNING);
	}
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}
	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			// The timer stopped at its expiry: the periods that passed
			// since count as well.
			ticks += timerfd_forward_now(ctx) - 1;
			timerfd_restart(ctx);
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks) {
		res = static_cast<ssize_t>(_copy_to_iter(&ticks, sizeof(ticks), to));
		if (!res)
			res = -EFAULT;
	}
	return res;
}

void timerfd_show(struct seq_file *m, struct file *file)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	spin_lock_irq(&ctx->wqh.lock);
	const struct timespec64 value = ns_to_timespec64(timerfd_get_remaining(ctx));
	const struct timespec64 interval = ns_to_timespec64(ctx->tintv);
	const unsigned long long ticks = ctx->ticks;
	const unsigned int flags = ctx->settime_flags;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
		   ctx->clockid, ticks, flags, static_cast<unsigned long long>(value.tv_sec),
		   static_cast<unsigned long long>(value.tv_nsec), static_cast<unsigned long long>(interval.tv_sec),
		   static_cast<unsigned long long>(interval.tv_nsec));
}

const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read_iter = timerfd_read_iter,
	.poll = timerfd_poll,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

struct timerfd_ctx *timerfd_ctx_of(struct fd f, int *error)
{
	if (fd_empty(f)) {
		*error = -EBADF;
		return nullptr;
	}
	if (fd_file(f)->f_op != &timerfd_fops) {
		*error = -EINVAL;
		return nullptr;
	}
	return static_cast<struct timerfd_ctx *>(fd_file(f)->private_data);
}

bool itimerspec64_valid(const struct itimerspec64 *its)
{
	return timespec64_valid(&its->it_value) && timespec64_valid(&its->it_interval);
}

int do_timerfd_settime(int ufd, int flags, const struct itimerspec64 *new_value, struct itimerspec64 *old)
{
	if ((static_cast<unsigned int>(flags) & ~TFD_SETTIME_FLAGS) || !itimerspec64_valid(new_value))
		return -EINVAL;
	struct fd f = fdget(static_cast<unsigned int>(ufd));
	int ret = 0;
	struct timerfd_ctx *ctx = timerfd_ctx_of(f, &ret);
	if (!ctx) {
		fdput(f);
		return ret;
	}
	if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fdput(f);
		return -EPERM;
	}
	timerfd_setup_cancel(ctx, static_cast<unsigned int>(flags));
	// Never wait for a running callback with the lock held.
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (timerfd_try_to_cancel(ctx) >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	if (ctx->expired && ctx->tintv)
		timerfd_forward_now(ctx);
	old->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
	old->it_interval = ns_to_timespec64(ctx->tintv);
	ret = timerfd_setup(ctx, static_cast<unsigned int>(flags), new_value);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return ret;
}

int do_timerfd_gettime(int ufd, struct itimerspec64 *t)
{
	struct fd f = fdget(static_cast<unsigned int>(ufd));
	int ret = 0;
	struct timerfd_ctx *ctx = timerfd_ctx_of(f, &ret);
	if (!ctx) {
		fdput(f);
		return ret;
	}
	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward_now(ctx) - 1;
		timerfd_restart(ctx);
	}
	t->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
	t->it_interval = ns_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return 0;
}

long timerfd_settime_common(const struct pt_regs *regs, bool old_layout)
{
	struct itimerspec64 new_value, old_value;
	const void __user *unew = reinterpret_cast<const void __user *>(regs->dx);
	void __user *uold = reinterpret_cast<void __user *>(regs->si);
	if (old_layout ? get_old_itimerspec32(&new_value, unew) : get_itimerspec64(&new_value, unew))
		return -EFAULT;
	const int ret = do_timerfd_settime(static_cast<int>(regs->bx), static_cast<int>(regs->cx), &new_value,
					   &old_value);
	if (ret)
		return ret;
	if (uold && (old_layout ? put_old_itimerspec32(&old_value, uold) : put_itimerspec64(&old_value, uold)))
		return -EFAULT;
	return 0;
}

long timerfd_gettime_common(const struct pt_regs *regs, bool old_layout)
{
	struct itimerspec64 kotmr;
	const int ret = do_timerfd_gettime(static_cast<int>(regs->bx), &kotmr);
	if (ret)
		return ret;
	void __user *uotmr = reinterpret_cast<void __user *>(regs->cx);
	return (old_layout ? put_old_itimerspec32(&kotmr, uotmr) : put_itimerspec64(&kotmr, uotmr)) ? -EFAULT : 0;
}

void timerfd_resume_work(struct work_item *) { timerfd_clock_was_set(); }
struct work_item timerfd_work = {WORK_DATA_INIT, LIST_HEAD_INIT(timerfd_work.entry), timerfd_resume_work};

} // namespace

void timerfd_clock_was_set(void)
{
	const ktime_t moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
	unsigned long flags = _raw_spin_lock_irqsave(&cancel_list_lock);
	struct timerfd_ctx *ctx;
	list_for_each_entry(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		_raw_spin_lock(&ctx->wqh.lock);
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX;
			ctx->ticks++;
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
		}
		_raw_spin_unlock(&ctx->wqh.lock);
	}
	_raw_spin_unlock_irqrestore(&cancel_list_lock, flags);
}

void timerfd_resume(void) { schedule_work(&timerfd_work); }

long __ia32_sys_timerfd_create(const struct pt_regs *regs)
{
	const int clockid = static_cast<int>(regs->bx);
	const unsigned int flags = static_cast<unsigned int>(regs->cx);
	if ((flags & ~TFD_CREATE_FLAGS) ||
	    (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
	     clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
		return -EPERM;
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	spin_lock_init(&ctx->cancel_lock);
	INIT_LIST_HEAD(&ctx->clist);
	ctx->clockid = clockid;
	timerfd_init_timer(ctx, HRTIMER_MODE_ABS);
	ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
	const int ufd = get_unused_fd_flags(flags & O_CLOEXEC);
	if (ufd < 0) {
		kfree(ctx);
		return ufd;
	}
	struct file *file =
		anon_inode_getfile("[timerfd]", &timerfd_fops, ctx, static_cast<int>(O_RDWR | (flags & O_NONBLOCK)));
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(ufd));
		kfree(ctx);
		return PTR_ERR(file);
	}
	file->f_mode |= FM_NOWAIT;
	fd_install(static_cast<unsigned int>(ufd), file);
	return ufd;
}

long __ia32_sys_timerfd_settime(const struct pt_regs *regs) { return timerfd_settime_common(regs, false); }
long __ia32_sys_timerfd_settime32(const struct pt_regs *regs) { return timerfd_settime_common(regs, true); }
long __ia32_sys_timerfd_gettime(const struct pt_regs *regs) { return timerfd_gettime_common(regs, false); }
long __ia32_sys_timerfd_gettime32(const struct pt_regs *regs) { return timerfd_gettime_common(regs, true); }
