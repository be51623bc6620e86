// Capabilities: the privileges a task's credentials carry.
#pragma once

struct task_struct;

constexpr int CAP_SYSLOG = 34;

// Whether the task's effective set holds the capability; no audit record.
bool has_capability_noaudit(struct task_struct *t, int cap);
// Whether the running task holds the capability.
bool capable(int cap);
