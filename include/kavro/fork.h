// Creating tasks: kernel threads, the first user-mode thread, and the fork,
// vfork, clone and clone3 system calls.
#pragma once

#include <kavro/types.h>
#include <kavro/uaccess.h>

struct task_struct;
struct pid;

#ifdef KAVRO_HOST_TEST // the C library's macros, in host test programs
#undef CLONE_VM
#undef CLONE_FS
#undef CLONE_FILES
#undef CLONE_UNTRACED
#endif
// Clone flags (64-bit; legacy clone passes the low 32 bits and its low byte
// is the exit signal).
constexpr unsigned long CLONE_VM = 0x00000100;
constexpr unsigned long CLONE_FS = 0x00000200;
constexpr unsigned long CLONE_FILES = 0x00000400;
constexpr unsigned long CLONE_UNTRACED = 0x00800000;

constexpr u64 EXIT_SIGNAL_MASK = 0xff;
constexpr u64 CL_NEW_TIME_NS = 0x80;
constexpr u64 CL_SHARE_VM = 0x100;
constexpr u64 CL_SHARE_FS = 0x200;
constexpr u64 CL_SHARE_FILES = 0x400;
constexpr u64 CL_SHARE_SIGHAND = 0x800;
constexpr u64 CL_PIDFD = 0x1000;
constexpr u64 CL_PTRACE = 0x2000;
constexpr u64 CL_VFORK = 0x4000;
constexpr u64 CL_PARENT = 0x8000;
constexpr u64 CL_THREAD = 0x10000;
constexpr u64 CL_NEW_MNT_NS = 0x20000;
constexpr u64 CL_SYSVSEM = 0x40000;
constexpr u64 CL_SETTLS = 0x80000;
constexpr u64 CL_PARENT_SETTID = 0x100000;
constexpr u64 CL_CHILD_CLEARTID = 0x200000;
constexpr u64 CL_DETACHED = 0x400000;
constexpr u64 CL_UNTRACED = 0x800000;
constexpr u64 CL_CHILD_SETTID = 0x1000000;
constexpr u64 CL_NEW_CGROUP_NS = 0x2000000;
constexpr u64 CL_NEW_UTS_NS = 0x4000000;
constexpr u64 CL_NEW_IPC_NS = 0x8000000;
constexpr u64 CL_NEW_USER_NS = 0x10000000;
constexpr u64 CL_NEW_PID_NS = 0x20000000;
constexpr u64 CL_NEW_NET_NS = 0x40000000;
constexpr u64 CL_IO = 0x80000000;
constexpr u64 CL_CLEAR_SIGHAND = 1ull << 32;
constexpr u64 CL_INTO_CGROUP = 1ull << 33;

// The user record of clone3: 64 bytes (first version), 80, 88 (current).
struct clone3_args {
	u64 flags;
	u64 pidfd_ptr;
	u64 child_tid_ptr;
	u64 parent_tid_ptr;
	u64 exit_signal_num;
	u64 stack_ptr;
	u64 stack_len;
	u64 tls_value;
	u64 tid_array_ptr;
	u64 tid_array_len;
	u64 cgroup_fd;
};
constexpr size_t CLONE_ARGS_SIZE_VER0 = 64;
constexpr size_t CLONE_ARGS_SIZE_VER1 = 80;
constexpr size_t CLONE_ARGS_SIZE_VER2 = 88;
constexpr unsigned int MAX_PID_NS_LEVEL = 32;

// What every creator asks copy_process for.
struct clone_request {
	u64 flags;
	int __user *pidfd_out;
	int __user *child_tid_addr;
	int __user *parent_tid_addr;
	const char *thread_name;
	int exit_sig;
	unsigned is_kthread : 1;
	unsigned is_io_thread : 1;
	unsigned is_user_worker : 1;
	unsigned without_files : 1;
	unsigned long stack_start;
	unsigned long stack_extent;
	unsigned long tls_arg;
	int *requested_tids;
	size_t requested_tid_count;
	int cgroup_fd;
	bool is_idle;
	int (*thread_fn)(void *);
	void *thread_arg;
};

// Reads and checks a clone3 record into req (tids into the caller's array
// of MAX_PID_NS_LEVEL ids); 0 or -E2BIG, -EINVAL, -EFAULT.
int copy_clone_args_from_user(struct clone_request *req, int *tids, const struct clone3_args __user *uargs,
			      size_t usize);
// The flag and stack rules of clone3 on a request read from user memory.
bool clone3_args_valid(const struct clone_request *req);
// The flag rules every creation follows; 0 or -EINVAL. parent_unkillable:
// the caller's group may not be given a sibling (CL_PARENT).
int clone_flags_check(u64 flags, bool parent_unkillable);

int kernel_clone(struct clone_request *req);
struct task_struct *copy_process(struct pid *pid, int trace, int node, struct clone_request *req);

// A kernel thread running fn(arg): its process id or a negative error.
int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
// A thread that runs fn(arg) in the kernel and may become a user process
// through exec: its process id or a negative error.
int user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
// The task with the process id, or null.
struct task_struct *find_task_by_vpid(int nr);

void fork_init(void);
void proc_caches_init(void);

struct ctl_table;
// The "threads-max" handler: the limit on tasks, 1 to 0x3fffffff.
int sysctl_max_threads(const struct ctl_table *table, int write, void *buffer, size_t *lenp, s64 *ppos);

// Visits the descendants of top's process in tree order under the task-list
// read lock: visitor returns a positive value to descend into the visited
// process's children, 0 to skip them, a negative value to stop.
void walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *p, void *data), void *data);
