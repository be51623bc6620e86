// Process-id name spaces: a task numbers its processes in the name space it
// belongs to; the initial one is level 0.
#pragma once

struct task_struct;

struct pid_namespace {
	unsigned int level;
	struct pid_namespace *parent;
};

extern struct pid_namespace init_pid_ns;

// The name space of the task's innermost process id.
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
// The reboot command issued in a name space: 0 for the initial one (the
// caller brings the machine down); a child name space handles it itself.
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);
