// Tracing between processes: who may examine or attach to whom.
#pragma once

#include <kavro/types.h>

struct task_struct;

// Modes of ptrace_may_access: read access or attach, judged by the
// caller's file-system or real credentials, with or without audit.
constexpr unsigned int PTRACE_MODE_READ = 0x01;
constexpr unsigned int PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned int PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned int PTRACE_MODE_FSCREDS = 0x08;
constexpr unsigned int PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned int PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;

// Whether the calling task may examine (or attach to) task.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
