// signalfd: the caller's pending signals of a chosen set, taken by reading a
// descriptor instead of by a handler.
#include <kavro/anon_inodes.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/poll.h>
#include <kavro/proc_fs.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/seq_file.h>
#include <kavro/signal.h>
#include <kavro/signalfd.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/wait.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

constexpr unsigned int SFD_CLOEXEC = O_CLOEXEC, SFD_NONBLOCK = O_NONBLOCK;

// The signals the descriptor does NOT accept.
struct signalfd_ctx {
	sigset_t sigmask;
};

// What a read returns for one signal.
struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u16 pad2;
	s32 ssi_syscall;
	u64 ssi_call_addr;
	u32 ssi_arch;
	u8 pad[28];
} __attribute__((packed));
static_assert(sizeof(struct signalfd_siginfo) == 128);

extern const struct file_operations signalfd_fops;

int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

bool signalfd_pending(const struct signalfd_ctx *ctx)
{
	struct task_struct *tsk = current;
	return (tsk->private_pending.signal.sig | tsk->group->group_pending.signal.sig) & ~ctx->sigmask.sig;
}

unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	struct sighand_table *sighand = current->handlers;
	poll_wait(file, &sighand->signalfd_wqh, wait);
	spin_lock_irq(&sighand->lock);
	const unsigned int events = signalfd_pending(ctx) ? POLLIN : 0;
	spin_unlock_irq(&sighand->lock);
	return events;
}

inline u64 sign_extend(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }

// Fills the record of one signal by its information layout and copies it.
ssize_t signalfd_copyinfo(struct iov_iter *to, const struct siginfo *kinfo)
{
	struct signalfd_siginfo new_info;
	memset(&new_info, 0, sizeof(new_info));
	new_info.ssi_signo = static_cast<u32>(kinfo->si_signo);
	new_info.ssi_errno = kinfo->si_errno;
	new_info.ssi_code = kinfo->si_code;
	const u32 *w = kinfo->words;
	switch (siginfo_layout(static_cast<unsigned int>(kinfo->si_signo), kinfo->si_code)) {
	case LAYOUT_KILL:
		new_info.ssi_pid = w[0];
		new_info.ssi_uid = w[1];
		break;
	case LAYOUT_TIMER:
		new_info.ssi_tid = w[0];
		new_info.ssi_overrun = w[1];
		new_info.ssi_int = static_cast<s32>(w[2]);
		new_info.ssi_ptr = sign_extend(w[2]);
		break;
	case LAYOUT_POLL:
		new_info.ssi_band = w[0];
		new_info.ssi_fd = static_cast<s32>(w[1]);
		break;
	case LAYOUT_FAULT_TRAPNO:
		new_info.ssi_addr = sign_extend(w[0]);
		new_info.ssi_trapno = w[1];
		break;
	case LAYOUT_FAULT_MCEERR:
		new_info.ssi_addr = sign_extend(w[0]);
		new_info.ssi_addr_lsb = static_cast<u16>(w[1]);
		break;
	case LAYOUT_FAULT:
	case LAYOUT_FAULT_BNDERR:
	case LAYOUT_FAULT_PKUERR:
	case LAYOUT_FAULT_PERF:
		new_info.ssi_addr = sign_extend(w[0]);
		break;
	case LAYOUT_CHLD:
		new_info.ssi_pid = w[0];
		new_info.ssi_uid = w[1];
		new_info.ssi_status = static_cast<s32>(w[2]);
		new_info.ssi_utime = sign_extend(w[3]);
		new_info.ssi_stime = sign_extend(w[4]);
		break;
	case LAYOUT_RT:
		new_info.ssi_pid = w[0];
		new_info.ssi_uid = w[1];
		new_info.ssi_int = static_cast<s32>(w[2]);
		new_info.ssi_ptr = sign_extend(w[2]);
		break;
	case LAYOUT_SYS:
		new_info.ssi_call_addr = sign_extend(w[0]);
		new_info.ssi_syscall = static_cast<s32>(w[1]);
		new_info.ssi_arch = w[2];
		break;
	}
	const size_t copied = _copy_to_iter(&new_info, sizeof(new_info), to);
	if (copied != sizeof(new_info)) {
		iov_iter_revert(to, copied);
		return -EFAULT;
	}
	return sizeof(new_info);
}

// Takes one accepted signal: 0 when none and not waiting, else its number
// or an error.
int signalfd_dequeue(struct signalfd_ctx *ctx, struct siginfo *info, bool nonblock)
{
	struct task_struct *tsk = current;
	struct sighand_table *sighand = tsk->handlers;
	enum pid_type type;
	spin_lock_irq(&sighand->lock);
	int ret = dequeue_signal(ctx->sigmask.sig, info, &type);
	if (ret || nonblock) {
		spin_unlock_irq(&sighand->lock);
		return ret ? ret : -EAGAIN;
	}
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = default_wake_function;
	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(ctx->sigmask.sig, info, &type);
		if (ret)
			break;
		if (signal_pending(tsk)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->lock);
		schedule();
		spin_lock_irq(&sighand->lock);
	}
	spin_unlock_irq(&sighand->lock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t signalfd_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	size_t count = iov_iter_count(to) / sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	bool nonblock = (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIO_NOWAIT);
	ssize_t total = 0;
	do {
		struct siginfo info;
		const int ret = signalfd_dequeue(ctx, &info, nonblock);
		if (ret <= 0) {
			if (!total)
				return ret;
			break;
		}
		const ssize_t copied = signalfd_copyinfo(to, &info);
		if (copied < 0) {
			if (!total)
				return copied;
			break;
		}
		total += copied;
		nonblock = true;
	} while (--count);
	return total;
}

void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(f->private_data);
	sigset_t sigmask = {~ctx->sigmask.sig};
	render_sigset_t(m, "sigmask:\t", &sigmask);
}

const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read_iter = signalfd_read_iter,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

int do_signalfd4(int ufd, sigset_t *mask, int flags)
{
	if (static_cast<unsigned int>(flags) & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	sigdelsetmask(mask, sig_bit(SIGKILL) | sig_bit(SIGSTOP));
	mask->sig = ~mask->sig;
	if (ufd == -1) {
		struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(kmalloc(sizeof(*ctx), GFP_KERNEL));
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = *mask;
		const unsigned int uflags = static_cast<unsigned int>(flags);
		const int fd = get_unused_fd_flags(uflags & SFD_CLOEXEC);
		if (fd < 0) {
			kfree(ctx);
			return fd;
		}
		struct file *file = anon_inode_getfile("[signalfd]", &signalfd_fops, ctx,
						       static_cast<int>(O_RDWR | (uflags & SFD_NONBLOCK)));
		if (IS_ERR(file)) {
			put_unused_fd(static_cast<unsigned int>(fd));
			kfree(ctx);
			return static_cast<int>(PTR_ERR(file));
		}
		file->f_mode |= FM_NOWAIT;
		fd_install(static_cast<unsigned int>(fd), file);
		return fd;
	}
	struct fd f = fdget(static_cast<unsigned int>(ufd));
	if (fd_empty(f))
		return -EBADF;
	if (fd_file(f)->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(fd_file(f)->private_data);
	struct sighand_table *sighand = current->handlers;
	spin_lock_irq(&sighand->lock);
	ctx->sigmask = *mask;
	spin_unlock_irq(&sighand->lock);
	wake_up_all(&sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

long signalfd_common(const struct pt_regs *regs, int flags)
{
	if (regs->dx != sizeof(sigset_t))
		return -EINVAL;
	sigset_t mask;
	if (copy_from_user(&mask, reinterpret_cast<const void __user *>(regs->cx), sizeof(mask)))
		return -EFAULT;
	return do_signalfd4(static_cast<int>(regs->bx), &mask, flags);
}

} // namespace

void signalfd_cleanup(struct sighand_table *sighand)
{
	if (waitqueue_active(&sighand->signalfd_wqh))
		__wake_up_pollfree(&sighand->signalfd_wqh);
}

long __ia32_sys_signalfd4(const struct pt_regs *regs) { return signalfd_common(regs, static_cast<int>(regs->si)); }

long __ia32_sys_signalfd(const struct pt_regs *regs) { return signalfd_common(regs, 0); }
