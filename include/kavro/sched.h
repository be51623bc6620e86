// Tasks as the rest of the kernel sees them. The process subsystem owns
// task_struct and mm_struct; everything outside it goes through these calls.
#pragma once

#include <kavro/types.h>

struct task_struct;
struct mm_struct;
struct pt_regs;

// Scheduling states; 0 means running or runnable.
constexpr unsigned int TASK_RUNNING = 0x0000;
constexpr unsigned int TASK_INTERRUPTIBLE = 0x0001;
constexpr unsigned int TASK_UNINTERRUPTIBLE = 0x0002;

// Task flags.
constexpr unsigned int PF_IDLE = 0x2;
constexpr unsigned int PF_EXITING = 0x4;
constexpr unsigned int PF_WQ_WORKER = 0x20;
constexpr unsigned int PF_MEMALLOC = 0x800;
constexpr unsigned int PF_USER_WORKER = 1u << 14;
constexpr unsigned int PF_NOFREEZE = 0x8000;
constexpr unsigned int PF_KTHREAD = 1u << 21;

struct task_struct *get_current();

// The task's scheduling state word, read once.
unsigned int task_state(const struct task_struct *p);
unsigned int task_flags(const struct task_struct *p);
// The task's address space; null for kernel threads.
struct mm_struct *task_mm(const struct task_struct *p);
// Live threads in the task's thread group.
int get_nr_threads(const struct task_struct *p);
struct task_struct *task_group_leader(const struct task_struct *p);
// Walks the thread-group leaders of all processes, starting and ending at
// the initial task, and the threads of one group in a ring. Callers hold
// the RCU read lock.
struct task_struct *init_task_ptr();
struct task_struct *next_task(const struct task_struct *p);
struct task_struct *next_thread(const struct task_struct *p);
// Users of an address space.
int mm_users(const struct mm_struct *mm);

// Waits until p is off its processor in the state match_state; returns
// its context-switch count then, or 0 when it left that state.
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);

// A reference that keeps the task's kernel stack, and with it its saved
// user register frame, in place; false when the stack is gone.
bool try_get_task_stack(struct task_struct *p);
void put_task_stack(struct task_struct *p);
// The user register frame saved at the top of the task's kernel stack.
struct pt_regs *task_pt_regs(struct task_struct *p);

// True when no other task shares the current address space.
bool current_is_single_threaded();

// Voluntary rescheduling point: yields the processor when a reschedule is
// pending; true when it did.
int __cond_resched(void);
inline int cond_resched(void) { return __cond_resched(); }

// Gives up the processor until the task is woken (or, for a running task,
// until the scheduler picks it again).
void schedule(void);
