// Warnings and fatal checks.
#pragma once

#include <kavro/printk.h>

extern "C" __printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
extern "C" __printf(1, 2) __cold void __warn_printk(const char *fmt, ...);

// Warning reports without the trap and bug table that come with the oops
// code: the text plus the location, then the caller goes on.
void __warn_report(const char *file, int line);

#define WARN(cond, fmt, ...)                                            \
	({                                                              \
		bool __ret_warn = !!(cond);                             \
		if (unlikely(__ret_warn)) {                             \
			__warn_printk(fmt, ##__VA_ARGS__);              \
			__warn_report(__FILE__, __LINE__);              \
		}                                                       \
		unlikely(__ret_warn);                                   \
	})
#define WARN_ON(cond)                                                   \
	({                                                              \
		bool __ret_warn = !!(cond);                             \
		if (unlikely(__ret_warn))                               \
			__warn_report(__FILE__, __LINE__);              \
		unlikely(__ret_warn);                                   \
	})
#define WARN_ONCE(cond, fmt, ...)                                       \
	({                                                              \
		static bool __warned;                                   \
		bool __ret_once = !!(cond);                             \
		if (unlikely(__ret_once && !__warned)) {                \
			__warned = true;                                \
			WARN(1, fmt, ##__VA_ARGS__);                    \
		}                                                       \
		unlikely(__ret_once);                                   \
	})
#define WARN_ON_ONCE(cond)                                              \
	({                                                              \
		static bool __warned;                                   \
		bool __ret_once = !!(cond);                             \
		if (unlikely(__ret_once && !__warned)) {                \
			__warned = true;                                \
			__warn_report(__FILE__, __LINE__);              \
		}                                                       \
		unlikely(__ret_once);                                   \
	})

// A fatal check: reports the location and stops.
#define BUG() panic("kernel BUG at %s:%d!", __FILE__, __LINE__)
#define BUG_ON(cond)                     \
	do {                             \
		if (unlikely(cond))      \
			BUG();           \
	} while (0)
