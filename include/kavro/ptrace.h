// Process tracing: access checks other subsystems make before showing or
// changing another process.
#pragma once

#include <kavro/compiler.h>
#ifndef __user
#define __user
#endif
#include <kavro/types.h>

struct task_struct;

// Access modes of the tracing access check.
constexpr unsigned int PTRACE_MODE_READ_ACCESS = 0x1;
constexpr unsigned int PTRACE_MODE_ATTACH_ACCESS = 0x2;
constexpr unsigned int PTRACE_MODE_NO_AUDIT = 0x4;
constexpr unsigned int PTRACE_MODE_FS_CREDS = 0x8;
constexpr unsigned int PTRACE_MODE_REAL_CREDS = 0x10;
constexpr unsigned int PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ_ACCESS | PTRACE_MODE_REAL_CREDS;
constexpr unsigned int PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ_ACCESS | PTRACE_MODE_FS_CREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH_ACCESS | PTRACE_MODE_REAL_CREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH_ACCESS | PTRACE_MODE_FS_CREDS;

// Whether the caller may inspect (or attach to) task in the given mode.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);

struct list_head;
struct siginfo;
struct pt_regs;

// Tracing state of a task (task_struct::trace_flags): attached, seized, and
// the options as given by the tracer shifted left by three.
constexpr unsigned int TRACE_ATTACHED = 0x1;
constexpr unsigned int TRACE_OPT_SYSGOOD = 0x8;
constexpr unsigned int TRACE_OPT_SHIFT = 3;
constexpr unsigned int TRACE_OPT_EXITKILL = 0x800000;
constexpr unsigned int TRACE_SEIZED = 0x10000;
constexpr unsigned int TRACE_OPT_MASK = 0x1ff8u | TRACE_OPT_EXITKILL | 0x1000000u;

// Events a tracee reports (exit code SIGTRAP | event << 8).
constexpr int PTRACE_EVENT_FORK = 1, PTRACE_EVENT_VFORK = 2, PTRACE_EVENT_CLONE = 3, PTRACE_EVENT_EXEC = 4,
	      PTRACE_EVENT_VFORK_DONE = 5, PTRACE_EVENT_EXIT = 6, PTRACE_EVENT_STOP = 128;

// Whether the tracer asked for event reports.
inline bool ptrace_event_enabled(unsigned int trace_flags, int event)
{
	return trace_flags & (1u << (event + TRACE_OPT_SHIFT));
}

// The access check with the caller holding the target's task lock: 0 or -EPERM.
int __ptrace_may_access(struct task_struct *task, unsigned int mode);

// Links child to new_parent as its tracer; unlinks it again.
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred);
void __ptrace_unlink(struct task_struct *child);
// Detaches every tracee of an exiting tracer (task-list lock write-held);
// those that must be released go to dead.
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
// A traced task about to take signal signr stops for its tracer first;
// returns the signal to deliver instead (0: none). Called and returns with
// the signal-table lock held.
int ptrace_signal(int signr, struct siginfo *info);
// A new task's tracing state: inherited from its creator when the creation
// event is reported (it then starts with a SIGSTOP unless seized).
void ptrace_init_task(struct task_struct *child, bool ptrace);
// Reports event to the tracer if it asked for it: message goes to the
// tracer's event-message request.
void ptrace_event(int event, unsigned long message);
// The job-control trap of a traced thread: a group stop shown to the
// tracer, or for a seized tracee a stop event (128) for an interrupt, a
// group stop or a notification. Called and returns with the signal-table
// lock held.
void do_jobctl_trap(void);
// Raises a notification trap for a seized tracee (a group stop began or a
// SIGCONT ended one); a listening tracee leaves its stop to report it.
// Called with its signal-table lock held.
void ptrace_trap_notify(struct task_struct *t);
// Reads or writes len bytes of a tracee's memory: bytes moved (0: refused).
int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// The architecture's requests (user area, registers, thread areas); the
// rest go to ptrace_request.
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
// Turns off stepping and debug state of a tracee being detached.
void ptrace_disable(struct task_struct *child);
void user_enable_single_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);

// Register sets: one kind of a thread's machine state, read as units.
struct memory_buffer {
	void *start;
	size_t left;
};
struct register_set;
typedef int (*regset_get_fn)(struct task_struct *target, const struct register_set *regset, struct memory_buffer to);
typedef int (*regset_set_fn)(struct task_struct *target, const struct register_set *regset, unsigned int pos,
			     unsigned int count, const void *kbuf, const void __user *ubuf);
typedef int (*regset_active_fn)(struct task_struct *target, const struct register_set *regset);
struct register_set {
	regset_get_fn get_op;
	regset_set_fn set_op;
	regset_active_fn active_op;
	unsigned int unit_count;
	unsigned int unit_size;
	unsigned int alignment;
	unsigned int bias;
	unsigned int note_type;
};
struct register_set_view {
	const char *name;
	const struct register_set *sets;
	unsigned int set_count;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};
const struct register_set_view *task_user_regset_view(struct task_struct *task);
// Fills buf (size bytes) from the set: bytes produced or an error.
int regset_get(struct task_struct *target, const struct register_set *regset, unsigned int size, void *buf);
// As regset_get into a buffer it allocates (freed with kvfree; null on failure).
int regset_get_alloc(struct task_struct *target, const struct register_set *regset, unsigned int size, void **buf);
int copy_regset_to_user(struct task_struct *target, const struct register_set_view *view, unsigned int setno,
			unsigned int size, void __user *data);
// Copies bytes into a memory buffer: bytes still free afterwards.
inline int membuf_write(struct memory_buffer *b, const void *src, size_t n)
{
	if (n > b->left)
		n = b->left;
	__builtin_memcpy(b->start, src, n);
	b->start = static_cast<char *>(b->start) + n;
	b->left -= n;
	return static_cast<int>(b->left);
}
