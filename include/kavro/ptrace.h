// Process tracing as other subsystems ask about it.
#pragma once

struct task_struct;

// Access modes of ptrace_may_access: reading or attaching, judged by the
// caller's file-system or real credentials.
constexpr unsigned int PTRACE_MODE_READ = 0x01;
constexpr unsigned int PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned int PTRACE_MODE_FSCREDS = 0x08;
constexpr unsigned int PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned int PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;

// Whether the caller may inspect (or attach to) the task.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
