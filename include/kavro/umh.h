// User-mode helpers: user programs the kernel starts itself, from a work
// item of the unbound system work queue.
#pragma once

#include <kavro/gfp.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

struct completion;
struct cred;

// Wait modes; the first three may be or-ed with the last two.
constexpr int UMH_NO_WAIT = 0;     // do not wait at all
constexpr int UMH_WAIT_EXEC = 1;   // wait until the program has been executed
constexpr int UMH_WAIT_PROC = 2;   // wait until the process has exited
constexpr int UMH_KILLABLE = 4;    // the wait may be ended by a fatal signal
constexpr int UMH_FREEZABLE = 8;   // the wait takes part in freezing

// Disable depths: enabled, freezing (new helpers wait), disabled (new ones fail).
constexpr int UMH_ENABLED = 0;
constexpr int UMH_FREEZING = 1;
constexpr int UMH_DISABLED = 2;

struct umh_request {
	struct work_item work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct umh_request *info, struct cred *new_cred);
	void (*cleanup)(struct umh_request *info);
	void *data;
};

// A filled request, or null when the allocation fails.
struct umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
					      int (*init)(struct umh_request *info, struct cred *new_cred),
					      void (*cleanup)(struct umh_request *info), void *data);
// Starts a request; frees it in every case (with UMH_NO_WAIT the helper side
// frees it). 0, -EINVAL (no path), -EBUSY (helpers disabled), the exec error
// or, with UMH_WAIT_PROC, the wait status.
int call_usermodehelper_exec(struct umh_request *sub_info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// The disable depth's read side for callers that must not race with
// disabling: 0 with the lock held, or -EAGAIN when helpers are disabled.
int usermodehelper_read_trylock(void);
// Sleeps until helpers are enabled: the time left with the lock held, 0 when
// the time ran out (lock not held), -EINVAL for a negative timeout.
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);

void __usermodehelper_set_disable_depth(int depth);
// Sets the depth (not 0) and waits up to 5 s for helpers being started;
// 0, or -EAGAIN with helpers enabled again.
int __usermodehelper_disable(int depth);
inline int usermodehelper_disable(void) { return __usermodehelper_disable(UMH_DISABLED); }
inline void usermodehelper_enable(void) { __usermodehelper_set_disable_depth(UMH_ENABLED); }

// The "kernel/usermodehelper" sysctl table (bset, inheritable).
void init_umh_sysctls(void);
