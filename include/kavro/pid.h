// Process identifiers: a pid object carries a task's number in each pid
// name space it is visible in and lists the tasks using it in each role.
#pragma once

#include <kavro/list.h>
#include <kavro/pid_namespace.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct task_struct;
struct dentry;

enum pid_type : int { PID_THREAD = 0, PID_TGROUP = 1, PID_PGROUP = 2, PID_SESSION = 3, PID_TYPES = 4 };

struct pid_number {
	int number;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t refs;
	unsigned int level;
	spinlock_word lock;
	struct hlist_head task_lists[PID_TYPES];
	struct wait_queue_head wait_pidfd;
	struct dentry *stashed; // the pidfs dentry every pid file of this pid shares
	struct rcu_callback rcu;
	struct pid_number level_numbers[1];
};

// The pid of the idle tasks: number 0 in the initial name space.
extern struct pid initial_pid;

struct pid *alloc_pid(struct pid_namespace *ns, const int *requested, int count);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->refs);
	return pid;
}

void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
// Moves the task to another pid in a role (a process to another process
// group or session); called with the task-list lock write-held.
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
// The task a node of a pid's task list for type belongs to.
struct task_struct *pid_task_of_node(struct hlist_node *node, enum pid_type type);
// Every task using pid in the role type (task-list lock or RCU held).
#define for_each_pid_task(pid, type, task)                                                            \
	for (struct hlist_node *__n = (pid) ? READ_ONCE((pid)->task_lists[type].first) : nullptr;      \
	     __n && ((task) = pid_task_of_node(__n, type), true); __n = READ_ONCE(__n->next))

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *find_get_task_by_vpid(int nr);
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
// The task's pid for a role (the group's for the group roles).
struct pid *task_pid_type(struct task_struct *task, enum pid_type type);
inline struct pid *task_pid(struct task_struct *task) { return task_pid_type(task, PID_THREAD); }
inline int task_pid_vnr(struct task_struct *task) { return __task_pid_nr_ns(task, PID_THREAD, nullptr); }
inline int task_tgid_vnr(struct task_struct *task) { return __task_pid_nr_ns(task, PID_TGROUP, nullptr); }

void pid_idr_init(void);

// pidfds. The thread bit of pidfd_open's flags: the pidfd names one thread.
constexpr unsigned int PIDFD_THREAD = 0x80;
struct file;
// A descriptor (reserved, close-on-exec) and a new pid file for pid, not
// yet installed: the descriptor number, -EINVAL when no task uses pid in
// the role the flags ask for, or another error.
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
// The same without the task check, for a pid whose task is being made.
int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
// The pid of a pidfd descriptor, referenced, with the file's open flags;
// an error pointer (-EBADF) for any other descriptor.
struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
// The task (thread-group leader, or the thread of a thread pidfd) of a pidfd
// descriptor, referenced; -ESRCH once it is gone.
struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags);
