// Test code run in a child process that the test then reaps: for changes
// (credentials, limits, name spaces) the test runner, process 1, must not
// keep.
#pragma once

#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/sched_signal.h>

namespace ktest_child {

struct child_ctx {
	struct ktest *kt;
	void (*fn)(struct ktest *);
};

inline int child_entry(void *arg)
{
	auto *ctx = static_cast<struct child_ctx *>(arg);
	ctx->fn(ctx->kt);
	do_exit(0);
}

// Runs fn(kt) in a child process named name and waits for it.
inline void in_child(struct ktest *__kt, void (*fn)(struct ktest *), const char *name)
{
	struct child_ctx ctx = {__kt, fn};
	const int pid = kernel_thread(child_entry, &ctx, name, SIGCHLD);
	KEXPECT_GT(pid, 0);
	int status = -1;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
}

// Runs fn(kt) in a child process made by clone with extra flags (sharing
// the test's memory), and waits for it; the clone's error if it fails.
inline int run_child(struct ktest *__kt, void (*fn)(struct ktest *), u64 flags = 0)
{
	struct child_ctx ctx = {__kt, fn};
	struct clone_request req = {};
	req.flags = CL_SHARE_VM | CL_UNTRACED | flags;
	req.exit_sig = SIGCHLD;
	req.is_kthread = true;
	req.thread_fn = child_entry;
	req.thread_arg = &ctx;
	const int pid = kernel_clone(&req);
	if (pid < 0)
		return pid;
	int status = -1;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	return 0;
}

} // namespace ktest_child
