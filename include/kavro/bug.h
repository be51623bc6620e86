// Warnings and fatal checks.
//
// A check compiles to a conditional jump to an out-of-line UD2 instruction
// and a record in the bug table (section __bug_table) that tells the
// invalid-opcode handler what the trap means: a warning reports and lets the
// code go on after the UD2, a fatal check ends the task with an oops.
#pragma once

#include <kavro/printk.h>
#include <kavro/panic.h>

struct pt_regs;
struct module;

extern "C" __printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
// Prints the "cut here" line and the message of a warning; the trap that
// follows it reports the warning itself.
extern "C" __printf(1, 2) __cold void __warn_printk(const char *fmt, ...);

// One trap site: the address of its UD2 and what the trap means.
struct bug_entry {
	unsigned long bug_addr;
	u16 flags;
	u16 pad;
};
static_assert(sizeof(struct bug_entry) == 8, "bug table entries are 8 bytes");

enum : u16 {
	BUGFLAG_WARNING = 1 << 0,     // execution continues after the trap
	BUGFLAG_ONCE = 1 << 1,        // report only the first time
	BUGFLAG_DONE = 1 << 2,        // a once-site that has fired
	BUGFLAG_NO_CUT_HERE = 1 << 3, // the caller printed the cut line already
};
#define BUGFLAG_TAINT(taint) ((u16)((taint) << 8))
#define BUG_GET_TAINT(bug) ((unsigned)((bug)->flags >> 8))

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0, // not a trap site
	BUG_TRAP_TYPE_WARN = 1, // execution continues after the trap instruction
	BUG_TRAP_TYPE_BUG = 2,  // fatal
};

#define CUT_HERE "------------[ cut here ]------------\n"

// Taint numbers (bit numbers of the taint mask).
enum : unsigned {
	TAINT_PROPRIETARY_MODULE = 0,
	TAINT_FORCED_MODULE = 1,
	TAINT_CPU_OUT_OF_SPEC = 2,
	TAINT_FORCED_RMMOD = 3,
	TAINT_MACHINE_CHECK = 4,
	TAINT_BAD_PAGE = 5,
	TAINT_USER = 6,
	TAINT_DIE = 7,
	TAINT_OVERRIDDEN_ACPI_TABLE = 8,
	TAINT_WARN = 9,
	TAINT_CRAP = 10,
	TAINT_FIRMWARE_WORKAROUND = 11,
	TAINT_OOT_MODULE = 12,
	TAINT_UNSIGNED_MODULE = 13,
	TAINT_SOFTLOCKUP = 14,
	TAINT_LIVEPATCH = 15,
	TAINT_AUX = 16,
	TAINT_RANDSTRUCT = 17,
	TAINT_TEST = 18,
	TAINT_FLAGS_COUNT = 19,
};
enum lockdep_ok { LOCKDEP_STILL_OK, LOCKDEP_NOW_UNRELIABLE };

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok);
unsigned long get_taint();
const char *print_tainted();
const char *print_tainted_verbose();

// The message of a warning, handed to __warn.
struct warn_args {
	const char *fmt;
	va_list args;
};

// Prints a warning report for the code at caller (file and line when known),
// with a register dump when regs is given and a stack dump otherwise, then
// adds the taint.
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args);

// The invalid-opcode handler's question: what does the UD2 at bugaddr mean?
enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(const struct bug_entry *bug, const char **file, unsigned int *line);
void generic_bug_clear_once();
bool is_valid_bugaddr(unsigned long addr);

struct elf32_hdr;
struct elf32_shdr;
void module_bug_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);

// Bounds of the built-in table (weak: a host program may have none).
extern "C" __weak struct bug_entry __start___bug_table[], __stop___bug_table[];

// Oops state: non-zero while an oops is being reported.
extern int oops_in_progress;
void bust_spinlocks(int yes);

// Lock debugging: on until the first report turns it off.
extern int debug_locks;
extern int debug_locks_silent;
int debug_locks_off();

// The trap site itself: a bug-table record for the instruction at label 1.
#define __BUG_TABLE_ENTRY(label, flags)                 \
	".pushsection __bug_table,\"aw\"\n"             \
	"2:\t.long " label "\n"                         \
	"\t.word " flags "\n"                           \
	"\t.org 2b + 8\n"                               \
	".popsection\n"

#ifdef KAVRO_HOST_TEST
// Host test programs run in user mode and have no trap handler: a site
// records its address and calls the reporting code directly, as the
// invalid-opcode handler would.
#define __BUG_SITE(flags)                                                     \
	({                                                                    \
		unsigned long __bug_addr;                                     \
		asm volatile("call 3f\n3:\tpop %0\n" __BUG_TABLE_ENTRY("3b", "%c1") \
			     : "=r"(__bug_addr)                               \
			     : "i"(flags));                                   \
		__bug_addr;                                                   \
	})
void host_bug_trap(unsigned long bugaddr);
#define _BUG_FLAGS(flags) host_bug_trap(__BUG_SITE(flags))
#else
#define _BUG_FLAGS(flags)                                                        \
	asm volatile("1:\tud2\n" __BUG_TABLE_ENTRY("1b", "%c0") : : "i"(flags))
#endif

#define BUG()                             \
	do {                              \
		_BUG_FLAGS(0);            \
		__builtin_unreachable();  \
	} while (0)
#define BUG_ON(condition)                  \
	do {                               \
		if (unlikely(condition))   \
			BUG();             \
	} while (0)

#define __WARN_FLAGS(flags) _BUG_FLAGS(BUGFLAG_WARNING | (flags) | BUGFLAG_TAINT(TAINT_WARN))
#define __WARN() __WARN_FLAGS(0)

#define WARN_ON(condition)                                  \
	({                                                  \
		int __ret_warn_on = !!(condition);          \
		if (unlikely(__ret_warn_on))                \
			__WARN_FLAGS(0);                    \
		unlikely(__ret_warn_on);                    \
	})
#define WARN_ON_ONCE(condition)                             \
	({                                                  \
		int __ret_warn_on = !!(condition);          \
		if (unlikely(__ret_warn_on))                \
			__WARN_FLAGS(BUGFLAG_ONCE);         \
		unlikely(__ret_warn_on);                    \
	})
// The message is printed with its cut line before the trap.
#define WARN(condition, format, ...)                                \
	({                                                          \
		int __ret_warn_on = !!(condition);                  \
		if (unlikely(__ret_warn_on)) {                      \
			__warn_printk(format, ##__VA_ARGS__);       \
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE);          \
		}                                                   \
		unlikely(__ret_warn_on);                            \
	})
#define WARN_ONCE(condition, format, ...)                            \
	({                                                           \
		static bool __warned;                                \
		int __ret_warn_once = !!(condition);                 \
		if (unlikely(__ret_warn_once && !__warned)) {        \
			__warned = true;                             \
			WARN(1, format, ##__VA_ARGS__);              \
		}                                                    \
		unlikely(__ret_warn_once);                           \
	})
