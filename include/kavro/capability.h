// Capabilities: the privileges a task's credentials carry.
#pragma once

struct task_struct;

constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYSLOG = 34;

// Whether the task's effective set holds the capability; no audit record.
bool has_capability_noaudit(struct task_struct *t, int cap);
// Whether the current task's effective set holds the capability.
bool capable(int cap);
