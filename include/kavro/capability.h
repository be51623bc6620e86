// Capabilities: the privileges a task's credentials carry.
#pragma once

struct task_struct;

constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYSLOG = 34;

// Whether the current task's effective set holds the capability.
bool capable(int cap);

// Whether the task's effective set holds the capability; no audit record.
bool has_capability_noaudit(struct task_struct *t, int cap);

constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_CHECKPOINT_RESTORE = 40;

// Whether the current task holds the capability (and uses it).
bool capable(int cap);
