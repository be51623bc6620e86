// Capabilities: the privileges a task's credentials carry.
#pragma once

struct task_struct;

constexpr int CAP_SYSLOG = 34;

// Whether the task's effective set holds the capability; no audit record.
bool has_capability_noaudit(struct task_struct *t, int cap);

constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_CHECKPOINT_RESTORE = 40;

// Whether the current task holds the capability (and uses it).
bool capable(int cap);

constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_SYS_PTRACE = 19;

struct user_namespace;
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
