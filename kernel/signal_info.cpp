// Signal information records: their layouts and their copies to and from
// user space.
#include <kavro/errno.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {
// The highest code of each signal with a code table, and its layout.
struct code_limit {
	int sig;
	int limit;
	enum siginfo_layout_kind layout;
};
constexpr code_limit code_table[] = {
	{SIGILL, 11, LAYOUT_FAULT}, {SIGTRAP, 6, LAYOUT_FAULT}, {SIGBUS, 5, LAYOUT_FAULT},
	{SIGFPE, 15, LAYOUT_FAULT}, {SIGSEGV, 10, LAYOUT_FAULT}, {17, 6, LAYOUT_CHLD},
	{29, 6, LAYOUT_POLL},       {SIGSYS, 2, LAYOUT_SYS},
};
constexpr int NSIGPOLL = 6;

const code_limit *code_row(unsigned int sig)
{
	for (const auto &row : code_table)
		if (static_cast<unsigned int>(row.sig) == sig)
			return &row;
	return nullptr;
}
} // namespace

enum siginfo_layout_kind siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code > SI_USER && si_code < SI_FROM_KERNEL) {
		const code_limit *row = code_row(sig);
		if (row && si_code <= row->limit) {
			if (sig == static_cast<unsigned int>(SIGBUS) && (si_code == 4 || si_code == 5))
				return LAYOUT_FAULT_MCEERR;
			if (sig == static_cast<unsigned int>(SIGSEGV) && si_code == 3)
				return LAYOUT_FAULT_BNDERR;
			if (sig == static_cast<unsigned int>(SIGSEGV) && si_code == 4)
				return LAYOUT_FAULT_PKUERR;
			if (sig == static_cast<unsigned int>(SIGTRAP) && si_code == 6)
				return LAYOUT_FAULT_PERF;
			return row->layout;
		}
		return si_code <= NSIGPOLL ? LAYOUT_POLL : LAYOUT_KILL;
	}
	if (si_code == SI_TIMER)
		return LAYOUT_TIMER;
	if (si_code == SI_IO_READY)
		return LAYOUT_POLL;
	if (si_code < 0)
		return LAYOUT_RT;
	return LAYOUT_KILL;
}

bool known_siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code == SI_FROM_KERNEL)
		return true;
	if (si_code > SI_USER && si_code < SI_FROM_KERNEL) {
		const code_limit *row = code_row(sig);
		return si_code <= (row ? row->limit : NSIGPOLL);
	}
	return (si_code <= SI_USER && si_code >= SI_EXEC_DETHREAD) || si_code == SI_ASYNC_NAMELOOKUP;
}

int copy_siginfo_to_user(void __user *to, const struct siginfo *from)
{
	char __user *dst = static_cast<char __user *>(to);
	if (copy_to_user(dst, from, sizeof(*from)))
		return -EFAULT;
	if (clear_user(dst + sizeof(*from), SI_USER_SIZE - sizeof(*from)))
		return -EFAULT;
	return 0;
}

int copy_siginfo_from_user(struct siginfo *to, const void __user *from)
{
	if (copy_from_user(to, from, sizeof(*to)))
		return -EFAULT;
	if (known_siginfo_layout(static_cast<unsigned int>(to->si_signo), to->si_code))
		return 0;
	const int zero = check_zeroed_user(static_cast<const char __user *>(from) + sizeof(*to),
					   SI_USER_SIZE - sizeof(*to));
	if (zero < 0)
		return -EFAULT;
	return zero ? 0 : -E2BIG;
}
