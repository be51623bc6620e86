// Program execution: the exec request a format handler works on, the
// registry of executable formats and the steps a handler calls.
#pragma once

#include <kavro/elf.h>
#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/types.h>

struct file;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct path;
struct pathname_buffer;

// The first bytes of the file a format handler looks at.
constexpr unsigned int BINPRM_BUF_SIZE = 256;
// The longest single argument or environment string, with its NUL.
constexpr unsigned long MAX_ARG_STRLEN = 32 * 4096;
// How many format searches one exec may take (interpreters of scripts).
constexpr int EXEC_MAX_SEARCHES = 6;

// unsafe_bits of a request.
constexpr unsigned int UNSAFE_SHARED_FS = 0x1;
constexpr unsigned int UNSAFE_TRACED = 0x2;
constexpr unsigned int UNSAFE_NO_NEW_PRIVS = 0x4;

// exec_flags of a request.
constexpr unsigned int EXEC_ENFORCE_NONDUMP = 0x1;
constexpr unsigned int EXEC_PATH_INACCESSIBLE = 0x4;
constexpr unsigned int EXEC_PRESERVE_ARGV0 = 0x8;

// One exec in progress.
struct bprm {
	struct vm_area_struct *stack_vma;
	unsigned long stack_pages;
	unsigned long arg_floor;
	struct mm_struct *new_mm;
	unsigned long string_top;
	unsigned pass_fd : 1;
	unsigned creds_from_passed : 1;
	unsigned secure_exec : 1;
	unsigned no_return : 1;
	unsigned name_from_dentry : 1;
	struct file *passed_file;
	struct file *next_file;
	struct file *exec_file;
	struct cred *new_cred;
	unsigned int unsafe_bits;
	unsigned int personality_clear;
	int arg_count, env_count;
	const char *display_name;
	const char *interp_name;
	char *fd_path;
	unsigned int exec_flags;
	int exec_fd;
	unsigned long loader_addr;
	unsigned long execfn_addr;
	struct rlimit stack_limit;
	char header[BINPRM_BUF_SIZE];
};

// An executable format.
struct binfmt {
	struct list_head format_link;
	void *owner_module;
	int (*load_program)(struct bprm *bprm);
	int (*unused_op)(struct file *file);
	int (*write_core)(void *request);
	unsigned long min_core_size;
};

void __register_binfmt(struct binfmt *fmt, bool insert);
inline void register_binfmt(struct binfmt *fmt) { __register_binfmt(fmt, false); }
void unregister_binfmt(struct binfmt *fmt);
// Records the format in the current address space.
void set_binfmt(struct binfmt *fmt);

// The steps of a handler that accepts the file, in this order.
int begin_new_exec(struct bprm *bprm);
void setup_new_exec(struct bprm *bprm);
// exec_stack_mode: 0 default, 1 not executable, 2 executable.
int setup_arg_pages(struct bprm *bprm, unsigned long stack_top, int exec_stack_mode);
void finalize_exec(struct bprm *bprm);

// Helpers of the handlers.
struct file *open_exec(const char *name);
bool path_noexec(const struct path *path);
int bprm_change_interp(const char *interp, struct bprm *bprm);
int remove_arg_zero(struct bprm *bprm);
int copy_string_kernel(const char *arg, struct bprm *bprm);
void would_dump(struct bprm *bprm, struct file *file);
// Reads count bytes at pos of the file; short reads count as -EIO.
int read_exec_bytes(struct file *file, void *buf, size_t count, s64 pos);

// Address-space dump modes (the low two bits of mm_flags).
constexpr int DUMPABLE_NO = 0;
constexpr int DUMPABLE_USER = 1;
constexpr int DUMPABLE_ROOT = 2;
int get_dumpable(struct mm_struct *mm);
// The sysctl fs.suid_dumpable.
extern int suid_dumpable;

// The exec entry points: the common path of execve and execveat, and the
// kernel's own exec of the first program and of helpers.
int do_execveat_common(int fd, struct pathname_buffer *filename, const char __user *const __user *argv,
		       const char __user *const __user *envp, int flags);
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

// The ELF loader's pieces: the program-header table of a file (null when
// it is unusable), and one segment mapped with its zeroed tail (its
// address, or an error value at or above the user-space top).
Elf32_Phdr *load_elf_phdrs(const Elf32_Ehdr *eh, struct file *file);
unsigned long elf_load(struct file *filep, unsigned long addr, const Elf32_Phdr *eppnt, unsigned long prot,
		       unsigned long type, unsigned long total_size);

// The format handlers.
int load_script(struct bprm *bprm);
int load_elf_binary(struct bprm *bprm);
