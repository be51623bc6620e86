// Compiler attributes and helpers shared by all kernel code.
#pragma once

#ifdef KAVRO_HOST_TEST
// Host unit tests link the kernel library into an ordinary program: give the
// routines that share a name with the C library names of their own there.
#include <kavro/host_names.h>
#endif

#define __section(s) __attribute__((__section__(s)))
#define __used __attribute__((__used__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __packed __attribute__((__packed__))
#define __noreturn __attribute__((__noreturn__))
#undef __always_inline // the host C library has its own
#define __always_inline inline __attribute__((__always_inline__))
#define noinline __attribute__((__noinline__))
#define __weak __attribute__((__weak__))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#define __scanf(a, b) __attribute__((__format__(scanf, a, b)))
#define __maybe_unused __attribute__((__unused__))
#define __cold __attribute__((__cold__))

#ifdef KAVRO_HOST_TEST
#define __init
#define __initdata
#define __initconst
#else
// Start-up code and data, released once start-up is over.
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#endif
// Code that runs at physical addresses before paging is on.
#define __head __section(".head.text")

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val) (*(volatile __typeof__(x) *)&(x) = (val))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
