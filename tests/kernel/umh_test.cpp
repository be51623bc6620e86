// User-mode helpers: requests that start nothing, helpers disabled, exec
// failures in each wait mode, the init hook with the narrowed credentials,
// the disable depth's read side, and the capability masks that only shrink.
#include <kavro/atomic.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/timer.h>
#include <kavro/umh.h>

#include "registered_sysctl.h"
#include "unprivileged.h"

namespace {

atomic_t cleanups;
void count_cleanup(struct umh_request *) { atomic_inc(&cleanups); }

char program_name[] = "helper";
char *args[] = {program_name, nullptr};
char *no_env[] = {nullptr};

struct umh_request *request(const char *path, int (*init)(struct umh_request *, struct cred *) = nullptr)
{
	return call_usermodehelper_setup(path, args, no_env, GFP_KERNEL, init, count_cleanup, nullptr);
}

// Waits (at most about 5 s) for the helper side to free a request.
bool wait_cleanups(int n)
{
	for (int i = 0; i < 500 && atomic_read(&cleanups) < n; i++)
		msleep(10);
	return atomic_read(&cleanups) >= n;
}

kernel_cap_t seen_bounding;
int init_refuses(struct umh_request *, struct cred *new_cred)
{
	seen_bounding = new_cred->caps_bounding;
	return -EPERM;
}

int cap_sysctl(const char *name, int write, char *buf, size_t size)
{
	return ktest_sysctl_rw("kernel/usermodehelper", name, write, buf, size);
}

} // namespace

// An empty path starts nothing and succeeds; a null one is refused; both
// free the request through its cleanup.
KTEST(umh, empty_and_null_paths)
{
	atomic_set(&cleanups, 0);
	KEXPECT_EQ(call_usermodehelper_exec(request(""), UMH_WAIT_PROC), 0);
	KEXPECT_EQ(atomic_read(&cleanups), 1);
	KEXPECT_EQ(call_usermodehelper_exec(request(nullptr), UMH_WAIT_EXEC), -EINVAL);
	KEXPECT_EQ(atomic_read(&cleanups), 2);
}

// Disabled helpers fail with EBUSY; the read side says EAGAIN; enabled
// again, both work.
KTEST(umh, disabled_helpers)
{
	atomic_set(&cleanups, 0);
	KEXPECT_EQ(__usermodehelper_disable(0), -EINVAL);
	KEXPECT_EQ(usermodehelper_disable(), 0);
	KEXPECT_EQ(call_usermodehelper_exec(request("/nope"), UMH_WAIT_EXEC), -EBUSY);
	KEXPECT_EQ(atomic_read(&cleanups), 1);
	KEXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
	KEXPECT_EQ(usermodehelper_read_lock_wait(1), 0L);
	usermodehelper_enable();
	KEXPECT_EQ(usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	KEXPECT_EQ(usermodehelper_read_lock_wait(-1), -EINVAL);
	const long left = usermodehelper_read_lock_wait(100);
	KEXPECT_GT(left, 0L);
	if (left > 0)
		usermodehelper_read_unlock();
}

// A program that cannot be executed: its exec error in the waiting modes
// (also when waiting for the exit, which the failed helper leaves at 0);
// without waiting the call succeeds and the helper side frees the request.
KTEST(umh, exec_errors_in_each_mode)
{
	atomic_set(&cleanups, 0);
	KEXPECT_EQ(call_usermodehelper_exec(request("/no/such/program"), UMH_WAIT_EXEC), -ENOENT);
	KEXPECT_EQ(call_usermodehelper_exec(request("/no/such/program"), UMH_WAIT_PROC), -ENOENT);
	KEXPECT_EQ(call_usermodehelper_exec(request("/no/such/program"), UMH_WAIT_PROC | UMH_KILLABLE), -ENOENT);
	KEXPECT_EQ(atomic_read(&cleanups), 3);
	KEXPECT_EQ(call_usermodehelper_exec(request("/no/such/program"), UMH_NO_WAIT), 0);
	KEXPECT_TRUE(wait_cleanups(4));
	KEXPECT_EQ(call_usermodehelper("/no/such/program", args, no_env, UMH_WAIT_EXEC), -ENOENT);
}

// The masks: writing needs CAP_SETPCAP and CAP_SYS_MODULE, can only clear
// bits, and the helper's bounding set is narrowed by bset before its init
// hook sees it; a refusing hook's error is the result.
KTEST(umh, capability_masks_only_shrink)
{
	char buf[64];
	KEXPECT_EQ(cap_sysctl("bset", 0, buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "4294967295\t511\n");
	{
		unprivileged_scope s;
		strscpy(buf, "1 0\n");
		KEXPECT_EQ(cap_sysctl("bset", 1, buf, sizeof(buf)), -EPERM);
	}
	strscpy(buf, "4294967295 0\n");
	KEXPECT_EQ(cap_sysctl("bset", 1, buf, sizeof(buf)), 0);
	strscpy(buf, "4294967295 511\n"); // adding bits back leaves them cleared
	KEXPECT_EQ(cap_sysctl("bset", 1, buf, sizeof(buf)), 0);
	KEXPECT_EQ(cap_sysctl("bset", 0, buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "4294967295\t0\n");
	KEXPECT_EQ(cap_sysctl("inheritable", 0, buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "4294967295\t511\n");

	atomic_set(&cleanups, 0);
	seen_bounding = 0;
	KEXPECT_EQ(call_usermodehelper_exec(request("/no/such/program", init_refuses), UMH_WAIT_EXEC), -EPERM);
	KEXPECT_EQ(seen_bounding, 0xffffffffull);
	KEXPECT_EQ(atomic_read(&cleanups), 1);
}
