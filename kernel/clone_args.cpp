// The argument rules of process creation: the clone3 user record and the
// flag combinations no creation may ask for.
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {
constexpr unsigned long USER_LIMIT = 0xC0000000ul;
constexpr u64 CLONE3_KNOWN_FLAGS = (1ull << 34) - 1; // bits 0 to 33
} // namespace

int copy_clone_args_from_user(struct clone_request *req, int *tids, const struct clone3_args __user *uargs,
			      size_t usize)
{
	struct clone3_args args = {};

	if (usize > 4096)
		return -E2BIG;
	if (usize < CLONE_ARGS_SIZE_VER0)
		return -EINVAL;
	if (usize > sizeof(args)) {
		const int zero = check_zeroed_user(reinterpret_cast<const char __user *>(uargs) + sizeof(args),
						   usize - sizeof(args));
		if (zero < 0)
			return zero;
		if (!zero)
			return -E2BIG;
	}
	if (copy_from_user(&args, uargs, usize < sizeof(args) ? usize : sizeof(args)))
		return -EFAULT;

	if (args.tid_array_len > MAX_PID_NS_LEVEL)
		return -EINVAL;
	if (!args.tid_array_ptr != !args.tid_array_len)
		return -EINVAL;
	if ((args.exit_signal_num & ~EXIT_SIGNAL_MASK) || args.exit_signal_num > 64)
		return -EINVAL;
	if ((args.flags & CL_INTO_CGROUP) && (usize < CLONE_ARGS_SIZE_VER2 || args.cgroup_fd > 0x7fffffff))
		return -EINVAL;

	*req = {};
	req->flags = args.flags;
	req->pidfd_out = reinterpret_cast<int __user *>(static_cast<unsigned long>(args.pidfd_ptr));
	req->child_tid_addr = reinterpret_cast<int __user *>(static_cast<unsigned long>(args.child_tid_ptr));
	req->parent_tid_addr = reinterpret_cast<int __user *>(static_cast<unsigned long>(args.parent_tid_ptr));
	req->exit_sig = static_cast<int>(args.exit_signal_num);
	req->stack_start = static_cast<unsigned long>(args.stack_ptr);
	req->stack_extent = static_cast<unsigned long>(args.stack_len);
	req->tls_arg = static_cast<unsigned long>(args.tls_value);
	req->requested_tid_count = static_cast<size_t>(args.tid_array_len);
	req->cgroup_fd = static_cast<int>(args.cgroup_fd);
	// Pointers above 32 bits cannot be user addresses here.
	if ((args.pidfd_ptr | args.child_tid_ptr | args.parent_tid_ptr | args.tid_array_ptr) >> 32)
		return -EFAULT;
	if (args.tid_array_len) {
		req->requested_tids = tids;
		if (copy_from_user(tids, reinterpret_cast<const void __user *>(static_cast<unsigned long>(args.tid_array_ptr)),
				   args.tid_array_len * sizeof(int)))
			return -EFAULT;
	}
	return 0;
}

bool clone3_args_valid(const struct clone_request *req)
{
	if (req->flags & ~CLONE3_KNOWN_FLAGS)
		return false;
	if (req->flags & (CL_DETACHED | (EXIT_SIGNAL_MASK >> 1)))
		return false;
	if ((req->flags & (CL_SHARE_SIGHAND | CL_CLEAR_SIGHAND)) == (CL_SHARE_SIGHAND | CL_CLEAR_SIGHAND))
		return false;
	if ((req->flags & (CL_THREAD | CL_PARENT)) && req->exit_sig)
		return false;
	if (!req->stack_start)
		return req->stack_extent == 0;
	if (!req->stack_extent || req->stack_extent > USER_LIMIT)
		return false;
	// The area [start, start + len) must end at or below the user limit.
	return req->stack_start < USER_LIMIT && req->stack_extent <= USER_LIMIT - req->stack_start;
}

int clone_flags_check(u64 flags, bool parent_unkillable)
{
	if ((flags & CL_NEW_MNT_NS) && (flags & CL_SHARE_FS))
		return -EINVAL;
	if ((flags & CL_NEW_USER_NS) && (flags & CL_SHARE_FS))
		return -EINVAL;
	if ((flags & CL_THREAD) && (flags & (CL_SHARE_SIGHAND | CL_SHARE_VM)) != (CL_SHARE_SIGHAND | CL_SHARE_VM))
		return -EINVAL;
	if (!(flags & CL_THREAD) && (flags & CL_SHARE_SIGHAND) && !(flags & CL_SHARE_VM))
		return -EINVAL;
	if ((flags & CL_PARENT) && parent_unkillable)
		return -EINVAL;
	if ((flags & CL_THREAD) && (flags & (CL_NEW_USER_NS | CL_NEW_PID_NS)))
		return -EINVAL;
	if ((flags & CL_PIDFD) && (flags & CL_DETACHED))
		return -EINVAL;
	return 0;
}
