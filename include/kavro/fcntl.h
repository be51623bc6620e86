// fcntl commands and their dispatcher.
#pragma once

struct file;
// The system-call wrappers are declared in <x86/syscall_wrappers.h>.

constexpr unsigned int F_DUPFD = 0;
constexpr unsigned int F_GETFD = 1;
constexpr unsigned int F_SETFD = 2;
constexpr unsigned int F_GETFL = 3;
constexpr unsigned int F_SETFL = 4;
constexpr unsigned int F_SAME_FILE = 1027;
constexpr unsigned int F_CREATED_QUERY = 1028;
constexpr unsigned int F_DUPFD_CLOEXEC = 1030;
constexpr unsigned int F_SETPIPE_SZ = 1031;
constexpr unsigned int F_GETPIPE_SZ = 1032;
constexpr unsigned int F_ADD_SEALS = 1033;
constexpr unsigned int F_GET_SEALS = 1034;
constexpr int FD_CLOEXEC = 1;

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);
