// Creating tasks: kernel threads and the first user-mode thread.
#pragma once

#include <kavro/types.h>

struct task_struct;

// Clone flags the start-up threads are made with.
constexpr unsigned long CLONE_VM = 0x00000100;
constexpr unsigned long CLONE_FS = 0x00000200;
constexpr unsigned long CLONE_FILES = 0x00000400;
constexpr unsigned long CLONE_UNTRACED = 0x00800000;

// A kernel thread running fn(arg): its process id or a negative error.
int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
// A thread that runs fn(arg) in the kernel and may become a user process
// through exec: its process id or a negative error.
int user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
// The task with the process id, or null.
struct task_struct *find_task_by_vpid(int nr);
