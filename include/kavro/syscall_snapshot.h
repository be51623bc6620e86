// What system call a task is in, read from its saved user registers.
#pragma once

#include <kavro/types.h>

struct task_struct;

struct syscall_snapshot {
	u64 sp;
	struct {
		int nr; // -1 when the task is not in a system call
		u32 arch;
		u64 instruction_pointer;
		u64 args[6];
	} data;
};

// Fills info for task; 0, or -EAGAIN when the task ran meanwhile.
int task_current_syscall(struct task_struct *target, struct syscall_snapshot *info);
