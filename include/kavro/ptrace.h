// Process tracing: access checks other subsystems make before showing or
// changing another process.
#pragma once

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
