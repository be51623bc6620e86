// Basic types of the user-space test runtime. Only the compiler's own
// freestanding headers are used: no C library, no kernel headers of the host.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef int ssize_t;
typedef long long loff_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;

static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "test programs are 32-bit");
