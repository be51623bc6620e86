// Descriptor tables: the small integers a task uses to name its open files.
#pragma once

#include <kavro/atomic.h>
#include <kavro/fs.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

struct task_struct;

// Slots of a table's first, embedded generation.
constexpr unsigned int NR_OPEN_DEFAULT = 32;
// Default of the sysctl fs.nr_open, the largest capacity of any table.
constexpr unsigned int NR_OPEN_MAX_DEFAULT = 1048576;
extern unsigned int sysctl_nr_open;

// One capacity generation of a table.
struct fdtable {
	unsigned int max_fds;           // slots; a multiple of 32
	struct file **fd;               // published with release semantics, read under RCU
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	unsigned long *full_fds_bits;   // one bit per word of open_fds that is all ones
	struct rcu_callback rcu;
};

// A task's descriptor table, shared by the tasks that count it.
struct files_struct {
	atomic_t count;
	bool resize_in_progress;
	struct wait_queue_head resize_wait;
	struct fdtable *fdt;
	struct fdtable fdtab;
	spinlock_word file_lock;
	unsigned int next_fd;           // no descriptor below it is free
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

// The table of the first task and the kernel threads that share it.
extern struct files_struct init_files;

inline struct fdtable *files_fdtable(struct files_struct *files) { return rcu_dereference(files->fdt); }

// A looked-up descriptor: the file with FDPUT_* bits in its two low bits.
struct fd {
	unsigned long word;
};
constexpr unsigned long FDPUT_FPUT = 1;     // a reference must be dropped
constexpr unsigned long FDPUT_POS_UNLOCK = 2; // f_pos_lock must be unlocked
inline struct file *fd_file(struct fd f) { return reinterpret_cast<struct file *>(f.word & ~3UL); }
inline bool fd_empty(struct fd f) { return f.word <= 3; }

// Allocation and installation.
int alloc_fd(unsigned int start, unsigned int end, unsigned int flags);
int get_unused_fd_flags(unsigned int flags);
int __get_unused_fd_flags(unsigned int flags, unsigned long nofile);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int expand_files(struct files_struct *files, unsigned int nr);

// Closing.
struct file *file_close_fd_locked(struct files_struct *files, unsigned int fd);
struct file *file_close_fd(unsigned int fd);
int close_fd(unsigned int fd);
int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
constexpr unsigned int CLOSE_RANGE_UNSHARE = 0x2;
constexpr unsigned int CLOSE_RANGE_CLOEXEC = 0x4;
void do_close_on_exec(struct files_struct *files);

// Tables of tasks: the copy at process creation, the last user's teardown.
struct files_struct *dup_fd(struct files_struct *oldf, const unsigned int *max_fds_range);
void put_files_struct(struct files_struct *files);
// For process creation: shares the parent's table with CLONE_FILES, else copies it.
int copy_files(unsigned long clone_flags, struct task_struct *tsk);
// For exit: detaches the task's table and drops it.
void exit_files(struct task_struct *tsk);
// The current task's table (the first task's when it has none).
struct files_struct *current_files(void);

// Duplication.
int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);

// Lookup.
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_task(struct task_struct *task, unsigned int fd);
struct file *lookup_fdget_rcu(unsigned int fd);
struct fd fdget(unsigned int fd);
struct fd fdget_raw(unsigned int fd);
struct fd fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
inline void fdput(struct fd f)
{
	if (f.word & FDPUT_FPUT)
		fput(fd_file(f));
}
inline void fdput_pos(struct fd f)
{
	if (f.word & FDPUT_POS_UNLOCK)
		__f_unlock_pos(fd_file(f));
	fdput(f);
}
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p);

// The system-call wrappers are declared in <x86/syscall_wrappers.h>.
