// Program execution: the exec request, its argument and environment
// strings, the script loader's interpreter lines and the limits, observed
// through a test format registered at the head of the list. The test format
// takes files that start with "\177KTF", records what the request holds
// (the strings as they lie on the new stack, the names) and refuses the
// file with -EXDEV before the point of no return, so the calling task stays
// as it is.
#include <kavro/binfmts.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mm.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/sprintf.h>
#include <kavro/vmalloc.h>
#include <kavro/init_syscalls.h>
#include <kavro/fork.h>
#include <kavro/mm_page.h>
#include <kavro/sched_signal.h>
#include <kavro/elf.h>
#include <x86/tlbflush.h>
#include <x86/thread.h>
#include <kavro/irqflags.h>

#include "deferred_files.h"
#include "free_pages.h"
#include <kavro/sysctl.h>
#include "registered_sysctl.h"
#include "user_pages.h"

namespace {
// The test task borrows the address space of whatever ran before it; the
// user pages of these tests live in the kernel's own, so it goes back there.
void use_init_mm()
{
	struct task_struct *me = current;
	if (me->mm || me->active_mm == &init_mm)
		return;
	mmgrab(&init_mm);
	const unsigned long flags = arch_local_irq_save();
	struct mm_struct *old = me->active_mm;
	me->active_mm = &init_mm;
	switch_mm_irqs_off(old, &init_mm, me);
	arch_local_irq_restore(flags);
	if (old)
		mmdrop(old);
}

int make_dir(const char *path)
{
	const int ret = init_mkdir(path, 0755);
	return ret == -EEXIST ? 0 : ret;
}

// Creates or replaces a file with the given bytes and mode.
int write_file(const char *path, const void *data, unsigned long len, umode_t mode)
{
	struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	s64 pos = 0;
	const ssize_t n = len ? kernel_write(f, data, len, &pos) : 0;
	__fput_sync(f);
	if (n != static_cast<ssize_t>(len))
		return n < 0 ? static_cast<int>(n) : -EIO;
	return init_chmod(path, mode);
}

// Opens path at the lowest free descriptor.
int open_fd(const char *path, unsigned int flags)
{
	struct file *f = filp_open(path, flags, 0);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	const int fd = get_unused_fd_flags(flags);
	if (fd < 0) {
		__fput_sync(f);
		return fd;
	}
	fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

// What the test format saw of the last request.
struct capture {
	int calls;
	int arg_count, env_count;
	char strings[65536]; // the argument then the environment strings, NUL-separated
	unsigned long strings_len;
	char display_name[128];
	char interp_name[128];
	unsigned int exec_flags;
} seen;

int ktf_load(struct bprm *bprm)
{
	if (memcmp(bprm->header, "\177KTF", 4))
		return -ENOEXEC;
	seen.calls++;
	seen.arg_count = bprm->arg_count;
	seen.env_count = bprm->env_count;
	unsigned long len = 0xc0000000UL - bprm->string_top;
	if (len > sizeof(seen.strings))
		len = sizeof(seen.strings);
	seen.strings_len = static_cast<unsigned long>(
		access_remote_vm(bprm->new_mm, bprm->string_top, seen.strings, static_cast<int>(len), 0));
	sized_strscpy(seen.display_name, bprm->display_name, sizeof(seen.display_name));
	sized_strscpy(seen.interp_name, bprm->interp_name, sizeof(seen.interp_name));
	seen.exec_flags = bprm->exec_flags;
	return -EXDEV;
}

struct binfmt ktf_format = {.format_link = {}, .owner_module = nullptr, .load_program = ktf_load};

// The n-th string of the captured area (arguments first), or null.
const char *seen_string(int n)
{
	unsigned long pos = 0;
	for (int i = 0; pos < seen.strings_len; i++) {
		const char *s = seen.strings + pos;
		const unsigned long l = strnlen(s, seen.strings_len - pos);
		if (i == n)
			return pos + l < seen.strings_len ? s : nullptr;
		pos += l + 1;
	}
	return nullptr;
}

// Runs kernel_execve with the test format registered.
int try_exec(const char *path, const char *const *argv, const char *const *envp)
{
	memset(&seen, 0, sizeof(seen));
	__register_binfmt(&ktf_format, true);
	const int ret = kernel_execve(path, argv, envp);
	unregister_binfmt(&ktf_format);
	return ret;
}

const char ktf_prog[] = "\177KTF program";
} // namespace

KTEST(exec, arguments_and_environment_reach_the_new_stack_in_order)
{
	KEXPECT_EQ(make_dir("/ex"), 0);
	KEXPECT_EQ(write_file("/ex/prog", ktf_prog, sizeof(ktf_prog), 0755), 0);
	const char *const argv[] = {"prog", "one", "", "three", nullptr};
	const char *const envp[] = {"A=1", "LONG=xyz", nullptr};
	KEXPECT_EQ(try_exec("/ex/prog", argv, envp), -EXDEV);
	KEXPECT_EQ(seen.calls, 1);
	KEXPECT_EQ(seen.arg_count, 4);
	KEXPECT_EQ(seen.env_count, 2);
	const char *const want[] = {"prog", "one", "", "three", "A=1", "LONG=xyz", "/ex/prog"};
	for (int i = 0; i < 7; i++)
		KEXPECT_STREQ(seen_string(i), want[i]);
	// The executable's name ends 4 bytes below the top of user space.
	KEXPECT_EQ(seen.strings_len, 5 + 4 + 1 + 6 + 4 + 9 + 9UL + 4);
	KEXPECT_STREQ(seen.display_name, "/ex/prog");
	// Failing before the point of no return leaves the caller as it was.
	KEXPECT_TRUE(current->mm == nullptr);
}

KTEST(exec, files_no_format_takes_fail_as_the_rules_say)
{
	make_dir("/ex");
	struct {
		const char *name;
		const char *data;
		unsigned long len;
		umode_t mode;
		int want;
	} const cases[] = {
		// Four printable bytes: no format, and no module to ask for.
		{"/ex/text", "abcd", 4, 0755, -ENOEXEC},
		// Other leading bytes: the same once no module can help.
		{"/ex/bin", "\001\002\003\004", 4, 0755, -ENOEXEC},
		{"/ex/empty", "", 0, 0755, -ENOEXEC},
		// Not executable by anyone.
		{"/ex/noexec", ktf_prog, sizeof(ktf_prog), 0644, -EACCES},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(write_file(c.name, c.data, c.len, c.mode), 0);
		const char *const argv[] = {c.name, nullptr};
		KEXPECT_EQ(try_exec(c.name, argv, nullptr), c.want);
	}
	const char *const argv[] = {"x", nullptr};
	KEXPECT_EQ(try_exec("/ex", argv, nullptr), -EACCES);
	KEXPECT_EQ(try_exec("/ex/missing", argv, nullptr), -ENOENT);
	// kernel_execve refuses an empty argument list.
	const char *const none[] = {nullptr};
	KEXPECT_EQ(try_exec("/ex/prog", none, nullptr), -EINVAL);
}

KTEST(exec, a_file_open_for_writing_cannot_run_and_a_running_one_cannot_be_written)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/busy", ktf_prog, sizeof(ktf_prog), 0755), 0);
	struct file *w = filp_open("/ex/busy", O_WRONLY, 0);
	KEXPECT_FALSE(IS_ERR(w));
	if (IS_ERR(w))
		return;
	const char *const argv[] = {"busy", nullptr};
	KEXPECT_EQ(try_exec("/ex/busy", argv, nullptr), -ETXTBSY);
	__fput_sync(w);
	KEXPECT_EQ(try_exec("/ex/busy", argv, nullptr), -EXDEV);
	// Write access comes back after the exec.
	struct file *w2 = filp_open("/ex/busy", O_WRONLY, 0);
	KEXPECT_FALSE(IS_ERR(w2));
	if (!IS_ERR(w2))
		__fput_sync(w2);
}

KTEST(exec, string_limits_give_e2big_before_anything_changes)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/prog", ktf_prog, sizeof(ktf_prog), 0755), 0);
	// One string of 131072 bytes with its NUL fits; one more byte does not.
	char *big = static_cast<char *>(vmalloc(131073 + 1));
	KEXPECT_TRUE(big != nullptr);
	if (!big)
		return;
	memset(big, 'x', 131073);
	big[131071] = '\0';
	const char *const fits[] = {"prog", big, nullptr};
	KEXPECT_EQ(try_exec("/ex/prog", fits, nullptr), -EXDEV);
	KEXPECT_EQ(seen.arg_count, 2);
	big[131071] = 'x';
	big[131073] = '\0';
	const char *const too_long[] = {"prog", big, nullptr};
	KEXPECT_EQ(try_exec("/ex/prog", too_long, nullptr), -E2BIG);
	KEXPECT_EQ(seen.calls, 0);
	// Strings and pointers together may use a quarter of the 8 MiB stack
	// limit: sixteen strings of 128 KiB are 2 MiB and do not fit.
	big[131071] = '\0';
	const char *many[20] = {"prog"};
	for (int i = 1; i <= 16; i++)
		many[i] = big;
	many[17] = nullptr;
	KEXPECT_EQ(try_exec("/ex/prog", many, nullptr), -E2BIG);
	many[16] = nullptr;
	KEXPECT_EQ(try_exec("/ex/prog", many, nullptr), -EXDEV);
	KEXPECT_EQ(seen.arg_count, 16);
	vfree(big);
}

KTEST(exec, strings_across_pages_keep_every_byte)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/prog", ktf_prog, sizeof(ktf_prog), 0755), 0);
	// Lengths around page multiples, with a pattern that tells each byte
	// from its neighbours.
	static char pat[3][10000];
	const unsigned long lens[3] = {4096, 9999, 4095};
	for (int i = 0; i < 3; i++) {
		for (unsigned long j = 0; j < lens[i]; j++)
			pat[i][j] = static_cast<char>('!' + (j * 7 + i) % 90);
		pat[i][lens[i]] = '\0';
	}
	const char *const argv[] = {"prog", pat[0], pat[1], nullptr};
	const char *const envp[] = {pat[2], nullptr};
	KEXPECT_EQ(try_exec("/ex/prog", argv, envp), -EXDEV);
	KEXPECT_STREQ(seen_string(0), "prog");
	KEXPECT_TRUE(seen_string(1) && !strcmp(seen_string(1), pat[0]));
	KEXPECT_TRUE(seen_string(2) && !strcmp(seen_string(2), pat[1]));
	KEXPECT_TRUE(seen_string(3) && !strcmp(seen_string(3), pat[2]));
	KEXPECT_STREQ(seen_string(4), "/ex/prog");
}

KTEST(exec, the_argument_area_ends_exactly_at_a_quarter_of_the_stack_limit)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/prog", ktf_prog, sizeof(ktf_prog), 0755), 0);
	char *big = static_cast<char *>(vmalloc(131072));
	char *last = static_cast<char *>(vmalloc(131072));
	KEXPECT_TRUE(big && last);
	if (!big || !last)
		return;
	memset(big, 'b', 131071);
	big[131071] = '\0';
	// 17 arguments: 68 bytes of pointers; the program's name (9 bytes),
	// "prog" (5), fifteen full strings and the last one fill the 2 MiB.
	const unsigned long room = 0x200000UL - 17 * 4 - 9 - 5 - 15 * 131072UL;
	memset(last, 'l', room - 1);
	last[room - 1] = '\0';
	const char *argv[18] = {"prog"};
	for (int i = 1; i <= 15; i++)
		argv[i] = big;
	argv[16] = last;
	argv[17] = nullptr;
	KEXPECT_EQ(try_exec("/ex/prog", argv, nullptr), -EXDEV);
	KEXPECT_EQ(seen.arg_count, 17);
	last[room - 1] = 'l';
	last[room] = '\0';
	KEXPECT_EQ(try_exec("/ex/prog", argv, nullptr), -E2BIG);
	// One pointer more moves the end by 4 bytes.
	last[room - 1] = '\0';
	const char *const envp[] = {"", nullptr};
	KEXPECT_EQ(try_exec("/ex/prog", argv, envp), -E2BIG);
	last[room - 6] = '\0';
	KEXPECT_EQ(try_exec("/ex/prog", argv, envp), -EXDEV);
	vfree(big);
	vfree(last);
}

KTEST(exec, failed_execs_give_back_every_page)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/prog", ktf_prog, sizeof(ktf_prog), 0755), 0);
	KEXPECT_EQ(write_file("/ex/script", "#!/ex/prog -x\n", 14, 0755), 0);
	static char mid[20000];
	memset(mid, 'm', sizeof(mid) - 1);
	const char *const argv[] = {"prog", mid, "z", nullptr};
	const char *const envp[] = {mid, "E=1", nullptr};
	char *big = static_cast<char *>(vmalloc(131074));
	if (!big)
		return;
	memset(big, 'x', 131073);
	big[131073] = '\0';
	const char *const too_long[] = {"prog", mid, big, nullptr};
	auto round = [&]() {
		try_exec("/ex/prog", argv, envp);
		try_exec("/ex/script", argv, envp);
		try_exec("/ex/prog", too_long, envp);
	};
	// The files an exec drops are released by a worker; the caches reach
	// their working size in the first rounds.
	auto settled_free_pages = []() {
		release_deferred_files();
		return exact_free_pages();
	};
	for (int i = 0; i < 20; i++)
		round();
	const unsigned long before = settled_free_pages();
	for (int i = 0; i < 20; i++)
		round();
	// Objects freed after a grace period or by a worker may still hold a
	// few pages on a slow machine: measure again until they are back (a
	// page lost per exec would be 60, and would stay lost).
	unsigned long after = settled_free_pages();
	for (int tries = 0; tries < 100 && before > after + 8; tries++) {
		rcu_barrier();
		msleep(20);
		after = settled_free_pages();
	}
	KEXPECT_LE(before, after + 8);
	vfree(big);
}

KTEST(exec, user_argument_arrays_are_read_with_their_faults)
{
	using ktest_user::map_user_page;
	use_init_mm();
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/prog", ktf_prog, sizeof(ktf_prog), 0755), 0);
	constexpr unsigned long page = 0x40300000UL;
	auto *k = static_cast<char *>(map_user_page(page));
	KEXPECT_TRUE(k != nullptr);
	if (!k)
		return;
	// argv at +0, envp at +64, strings from +256.
	auto *words = reinterpret_cast<u32 *>(k);
	strcpy(k + 256, "uprog");
	strcpy(k + 272, "arg");
	strcpy(k + 288, "E=2");
	words[0] = page + 256;
	words[1] = page + 272;
	words[2] = 0;
	words[16] = page + 288;
	words[17] = 0;
	auto run = [&](unsigned long argv, unsigned long envp) {
		memset(&seen, 0, sizeof(seen));
		__register_binfmt(&ktf_format, true);
		const int ret = do_execveat_common(AT_FDCWD, getname_kernel("/ex/prog"),
						   reinterpret_cast<const char __user *const __user *>(argv),
						   reinterpret_cast<const char __user *const __user *>(envp), 0);
		unregister_binfmt(&ktf_format);
		return ret;
	};
	KEXPECT_EQ(run(page, page + 64), -EXDEV);
	KEXPECT_EQ(seen.arg_count, 2);
	KEXPECT_EQ(seen.env_count, 1);
	KEXPECT_STREQ(seen_string(0), "uprog");
	KEXPECT_STREQ(seen_string(1), "arg");
	KEXPECT_STREQ(seen_string(2), "E=2");

	// A null argument array gives one empty argument, with a warning.
	ktest_log::capture_start();
	KEXPECT_EQ(run(0, page + 64), -EXDEV);
	ktest_log::capture_stop();
	KEXPECT_EQ(seen.arg_count, 1);
	KEXPECT_STREQ(seen_string(0), "");
	KEXPECT_STREQ(seen_string(1), "E=2");
	KEXPECT_TRUE(strstr(ktest_log::captured, "with NULL argv: empty string added") != nullptr);

	// Bad pointers: the array itself, an entry, a string, an error value.
	KEXPECT_EQ(run(0xbffff000UL, 0), -EFAULT);
	KEXPECT_EQ(run(0xc0001000UL, 0), -EFAULT);
	words[1] = 0x40310000U;
	KEXPECT_EQ(run(page, 0), -EFAULT);
	words[1] = 0xfffff001U;
	KEXPECT_EQ(run(page, 0), -EFAULT);
	words[1] = page + 272;
	// A string running to the end of the mapped page.
	memset(k + 4000, 'y', 96);
	words[1] = page + 4000;
	KEXPECT_EQ(run(page, 0), -EFAULT);
	words[1] = page + 272;
	KEXPECT_EQ(run(page, 0), -EXDEV);
	ktest_user::unmap_user_page(page);
}

KTEST(exec, the_execveat_forms_name_the_program_by_descriptor)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/prog", ktf_prog, sizeof(ktf_prog), 0755), 0);
	const int dirfd = open_fd("/ex", O_RDONLY | O_DIRECTORY);
	const int progfd = open_fd("/ex/prog", O_RDONLY);
	KEXPECT_GE(dirfd, 0);
	KEXPECT_GE(progfd, 0);
	// A user argument array, so that the null-array warning is left to
	// its own test.
	use_init_mm();
	constexpr unsigned long upage = 0x40301000UL;
	auto *k = static_cast<char *>(ktest_user::map_user_page(upage));
	KEXPECT_TRUE(k != nullptr);
	if (!k)
		return;
	strcpy(k + 64, "x");
	reinterpret_cast<u32 *>(k)[0] = upage + 64;
	reinterpret_cast<u32 *>(k)[1] = 0;
	auto run = [&](int fd, const char *name, int flags) {
		memset(&seen, 0, sizeof(seen));
		__register_binfmt(&ktf_format, true);
		const int ret = do_execveat_common(fd, getname_kernel(name),
						   reinterpret_cast<const char __user *const __user *>(upage), nullptr,
						   flags);
		unregister_binfmt(&ktf_format);
		return ret;
	};
	char want[64];
	KEXPECT_EQ(run(dirfd, "prog", 0), -EXDEV);
	snprintf(want, sizeof(want), "/dev/fd/%d/prog", dirfd);
	KEXPECT_STREQ(seen.display_name, want);
	KEXPECT_EQ(seen.exec_flags & EXEC_PATH_INACCESSIBLE, 0U);
	KEXPECT_EQ(run(progfd, "", AT_FD_ITSELF), -EXDEV);
	snprintf(want, sizeof(want), "/dev/fd/%d", progfd);
	KEXPECT_STREQ(seen.display_name, want);
	// Unknown flags.
	KEXPECT_EQ(run(dirfd, "prog", 0x2), -EINVAL);
	KEXPECT_EQ(run(dirfd, "prog", AT_SYMLINK_NOFOLLOW), -EXDEV);
	// A close-on-exec directory descriptor: the made-up path will not exist.
	set_close_on_exec(static_cast<unsigned int>(dirfd), 1);
	KEXPECT_EQ(run(dirfd, "prog", 0), -EXDEV);
	KEXPECT_NE(seen.exec_flags & EXEC_PATH_INACCESSIBLE, 0U);
	// A script there could not be reopened by its interpreter.
	KEXPECT_EQ(write_file("/ex/script", "#!/ex/prog\n", 11, 0755), 0);
	KEXPECT_EQ(run(dirfd, "script", 0), -ENOENT);
	KEXPECT_EQ(seen.calls, 0);
	close_fd(static_cast<unsigned int>(dirfd));
	close_fd(static_cast<unsigned int>(progfd));
	ktest_user::unmap_user_page(upage);
}

KTEST(exec, script_lines_become_interpreter_arguments)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/interp", ktf_prog, sizeof(ktf_prog), 0755), 0);
	char block[300];
	struct {
		const char *line;
		unsigned long len; // 0: strlen
		int want;
		const char *args[3]; // interpreter, its argument or null
	} const cases[] = {
		{"#!/ex/interp  -a  -b \nrest", 0, -EXDEV, {"/ex/interp", "-a  -b"}},
		{"#! \t/ex/interp \t\n", 0, -EXDEV, {"/ex/interp", nullptr}},
		{"#!/ex/interp\n", 0, -EXDEV, {"/ex/interp", nullptr}},
		{"#!/ex/interp -x", 0, -EXDEV, {"/ex/interp", "-x"}},
		{"#!/ex/interp\0junk -z\n", 21, -EXDEV, {"/ex/interp", nullptr}},
		{"#!\n", 0, -ENOEXEC, {}},
		{"#!  \t \n/ex/interp", 0, -ENOEXEC, {}},
		{"#!/ex/missing\n", 0, -ENOENT, {}},
		// Both marker bytes are needed.
		{"#/ex/interp\n", 0, -ENOEXEC, {}},
		{"!!/ex/interp\n", 0, -ENOEXEC, {}},
		{"#!/ex\n", 0, -EACCES, {}},
	};
	for (const auto &c : cases) {
		const unsigned long len = c.len ? c.len : strlen(c.line);
		KEXPECT_EQ(write_file("/ex/script", c.line, len, 0755), 0);
		const char *const argv[] = {"ignored", "one", "two", nullptr};
		KEXPECT_EQ(try_exec("/ex/script", argv, nullptr), c.want);
		if (c.want != -EXDEV)
			continue;
		int i = 0;
		KEXPECT_STREQ(seen_string(i++), c.args[0]);
		if (c.args[1])
			KEXPECT_STREQ(seen_string(i++), c.args[1]);
		KEXPECT_STREQ(seen_string(i++), "/ex/script");
		KEXPECT_STREQ(seen_string(i++), "one");
		KEXPECT_STREQ(seen_string(i++), "two");
		KEXPECT_EQ(seen.arg_count, i);
		KEXPECT_STREQ(seen.interp_name, "/ex/interp");
		KEXPECT_STREQ(seen.display_name, "/ex/script");
	}

	// A whole first block without a newline: the interpreter's name must
	// end inside it, and the line then ends at byte 254.
	memset(block, 'a', sizeof(block));
	memcpy(block, "#!/ex/interp ", 13);
	KEXPECT_EQ(write_file("/ex/script", block, sizeof(block), 0755), 0);
	const char *const argv[] = {"s", nullptr};
	KEXPECT_EQ(try_exec("/ex/script", argv, nullptr), -EXDEV);
	KEXPECT_STREQ(seen_string(0), "/ex/interp");
	const char *arg = seen_string(1);
	KEXPECT_TRUE(arg && strlen(arg) == 255 - 13);
	memcpy(block, "#!/ex/interpaa", 14);
	KEXPECT_EQ(write_file("/ex/script", block, sizeof(block), 0755), 0);
	KEXPECT_EQ(try_exec("/ex/script", argv, nullptr), -ENOEXEC);
	memset(block, ' ', sizeof(block));
	block[0] = '#';
	block[1] = '!';
	KEXPECT_EQ(write_file("/ex/script", block, sizeof(block), 0755), 0);
	KEXPECT_EQ(try_exec("/ex/script", argv, nullptr), -ENOEXEC);
	// One name byte and blanks: the name is all there is ("x" relative to
	// the working directory, which has none).
	block[2] = 'x';
	KEXPECT_EQ(write_file("/ex/script", block, sizeof(block), 0755), 0);
	KEXPECT_EQ(try_exec("/ex/script", argv, nullptr), -ENOENT);
	// A name through byte 254 with the blank in byte 255, the last byte
	// that may end it.
	memset(block, '/', sizeof(block));
	memcpy(block, "#!/ex", 5);
	memcpy(block + 255 - 7, "/interp", 7);
	block[255] = ' ';
	KEXPECT_EQ(write_file("/ex/script", block, sizeof(block), 0755), 0);
	KEXPECT_EQ(try_exec("/ex/script", argv, nullptr), -EXDEV);
	arg = seen_string(0);
	KEXPECT_TRUE(arg && strlen(arg) == 253);
	KEXPECT_STREQ(seen_string(1), "/ex/script");
	block[255] = '/';
	KEXPECT_EQ(write_file("/ex/script", block, sizeof(block), 0755), 0);
	KEXPECT_EQ(try_exec("/ex/script", argv, nullptr), -ENOEXEC);
}

KTEST(exec, five_nested_scripts_run_and_six_are_too_many)
{
	make_dir("/ex");
	KEXPECT_EQ(write_file("/ex/interp", ktf_prog, sizeof(ktf_prog), 0755), 0);
	char name[32], line[64];
	for (int i = 1; i <= 6; i++) {
		snprintf(name, sizeof(name), "/ex/nest%d", i);
		if (i == 1)
			snprintf(line, sizeof(line), "#!/ex/interp\n");
		else
			snprintf(line, sizeof(line), "#!/ex/nest%d\n", i - 1);
		KEXPECT_EQ(write_file(name, line, strlen(line), 0755), 0);
	}
	const char *const argv[] = {"top", "arg", nullptr};
	KEXPECT_EQ(try_exec("/ex/nest5", argv, nullptr), -EXDEV);
	// Each level puts its interpreter first and its own name after it.
	const char *const want[] = {"/ex/interp", "/ex/nest1", "/ex/nest2", "/ex/nest3", "/ex/nest4", "/ex/nest5", "arg"};
	KEXPECT_EQ(seen.arg_count, 7);
	for (int i = 0; i < 7; i++)
		KEXPECT_STREQ(seen_string(i), want[i]);
	KEXPECT_EQ(try_exec("/ex/nest6", argv, nullptr), -ELOOP);
	KEXPECT_EQ(seen.calls, 0);
}

// ---- ELF programs ----
//
// A small program checks its initial stack and memory and ends with
// exit((argc << 5) | bits): bit 0 the page size entry is 4096, bit 1 clock
// ticks 100, bit 2 the entry-point entry is its own start, bit 3 the secure
// flag is 0 and the executable-name entry points at a path, bit 4 the
// memory after its file bytes reads as zero. Run with seven arguments it
// sleeps until killed; with six it first reads the word 32 KiB after its start, with five
// it runs an instruction on its stack, with four it executes its second
// argument with the arguments from there on.
asm(".pushsection .rodata.exec_blob, \"a\"\n"
    ".globl exec_blob_start\n"
    ".globl exec_blob_end\n"
    "exec_blob_start:\n\t"
    "call 1f\n"
    "1:\tpopl %ebp\n\t"
    "subl $(1b - exec_blob_start), %ebp\n\t"
    // With seven arguments, sleep until a signal ends it.
    "cmpl $7, (%esp)\n\t"
    "jne 0f\n"
    "12:\tmovl $29, %eax\n\t"
    "int $0x80\n\t"
    "jmp 12b\n"
    // With six, first read 32 KiB past the start.
    "0:\tcmpl $6, (%esp)\n\t"
    "jne 0f\n\t"
    "movl 0x8000(%ebp), %eax\n"
    // With five, run a return instruction on the stack.
    "0:\tcmpl $5, (%esp)\n\t"
    "jne 0f\n\t"
    "pushl $0xc3c3c3c3\n\t"
    "call *%esp\n\t"
    "popl %eax\n"
    // With four, execute the program named by the second argument with
    // the arguments from there on.
    "0:\tcmpl $4, (%esp)\n\t"
    "jne 0f\n\t"
    "movl 8(%esp), %ebx\n\t"
    "leal 8(%esp), %ecx\n\t"
    "leal 24(%esp), %edx\n\t"
    "movl $11, %eax\n\t"
    "int $0x80\n"
    "0:\t"
    "movl (%esp), %ecx\n\t"
    "leal 8(%esp,%ecx,4), %esi\n"
    "2:\tlodsl\n\t"
    "testl %eax, %eax\n\t"
    "jnz 2b\n\t"
    "xorl %edi, %edi\n"
    "3:\tlodsl\n\t"
    "movl (%esi), %edx\n\t"
    "addl $4, %esi\n\t"
    "testl %eax, %eax\n\t"
    "jz 9f\n\t"
    "cmpl $6, %eax\n\tjne 4f\n\tcmpl $4096, %edx\n\tjne 3b\n\torl $1, %edi\n\tjmp 3b\n"
    "4:\tcmpl $17, %eax\n\tjne 5f\n\tcmpl $100, %edx\n\tjne 3b\n\torl $2, %edi\n\tjmp 3b\n"
    "5:\tcmpl $9, %eax\n\tjne 6f\n\tcmpl %ebp, %edx\n\tjne 3b\n\torl $4, %edi\n\tjmp 3b\n"
    "6:\tcmpl $23, %eax\n\tjne 7f\n\ttestl %edx, %edx\n\tjnz 3b\n\torl $8, %edi\n\tjmp 3b\n"
    "7:\tcmpl $31, %eax\n\tjne 3b\n\tcmpb $0x2f, (%edx)\n\tjne 3b\n\torl $32, %edi\n\tjmp 3b\n"
    // The secure flag and the name count as one check.
    "9:\tmovl %edi, %eax\n\t"
    "andl $0x28, %eax\n\t"
    "andl $0x17, %edi\n\t"
    "cmpl $0x28, %eax\n\t"
    "jne 11f\n\t"
    "orl $8, %edi\n"
    "11:\tcmpb $0, (exec_blob_end - exec_blob_start)(%ebp)\n\t"
    "jne 10f\n\t"
    "orl $16, %edi\n"
    "10:\tmovl (%esp), %ebx\n\t"
    "shll $5, %ebx\n\t"
    "orl %edi, %ebx\n\t"
    "movl $1, %eax\n\t"
    "int $0x80\n"
    "exec_blob_end:\n"
    ".popsection\n");
extern "C" const unsigned char exec_blob_start[], exec_blob_end[];

namespace {
// The test program as a one-segment executable at 0x08048000 (or at 0 as
// a position-independent one), with a stack marker.
constexpr unsigned long IMG_BASE = 0x08048000;
constexpr unsigned int IMG_CODE = 52 + 2 * 32 + 64; // header, two program headers, room for a path
struct image {
	unsigned char bytes[1024];
	unsigned long len;
	Elf32_Ehdr *eh() { return reinterpret_cast<Elf32_Ehdr *>(bytes); }
	Elf32_Phdr *ph(int i) { return reinterpret_cast<Elf32_Phdr *>(bytes + 52) + i; }
};

void build_image(struct image *img, unsigned long base, u16 type)
{
	memset(img, 0, sizeof(*img));
	const unsigned long code_len = static_cast<unsigned long>(exec_blob_end - exec_blob_start);
	img->len = IMG_CODE + code_len;
	Elf32_Ehdr *eh = img->eh();
	memcpy(eh->e_ident, "\177ELF\001\001\001", 7);
	eh->e_type = type;
	eh->e_machine = 3;
	eh->e_version = 1;
	eh->e_entry = static_cast<u32>(base + IMG_CODE);
	eh->e_phoff = 52;
	eh->e_ehsize = 52;
	eh->e_phentsize = 32;
	eh->e_phnum = 2;
	Elf32_Phdr *load = img->ph(0);
	load->p_type = 1;
	load->p_offset = 0;
	load->p_vaddr = load->p_paddr = static_cast<u32>(base);
	load->p_filesz = static_cast<u32>(img->len);
	load->p_memsz = static_cast<u32>(img->len + 0x100);
	// Writable too: the tail of a read-only segment's last page keeps
	// whatever the file holds there.
	load->p_flags = 7;
	load->p_align = 0x1000;
	Elf32_Phdr *stack = img->ph(1);
	stack->p_type = 0x6474e551;
	stack->p_flags = 6;
	memcpy(img->bytes + IMG_CODE, exec_blob_start, code_len);
	// Bytes of the file beyond the segment's file size, in its last page:
	// the program must see zeros there.
	memset(img->bytes + img->len, 0xaa, 16);
	img->len += 16;
}

// Runs path in a new process and returns its wait status; a failed exec
// ends the process with the error number as its exit value.
struct child_request {
	const char *path;
	const char *const *argv;
};
int exec_child(void *arg)
{
	const auto *req = static_cast<const struct child_request *>(arg);
	const char *const envp[] = {"HOME=/", nullptr};
	const int ret = kernel_execve(req->path, req->argv, envp);
	// Past the point of no return the exec leaves a fatal signal pending,
	// which the way to user mode delivers.
	if (ret && !signal_pending(current))
		do_exit((-ret & 0xff) << 8);
	return 0;
}

int run_program(const char *path, const char *const *argv)
{
	struct child_request req = {path, argv};
	const int pid = user_mode_thread(exec_child, &req, SIGCHLD);
	if (pid < 0)
		return pid;
	int status = 0;
	const int ret = kernel_wait(pid, &status);
	use_init_mm();
	return ret == pid ? status : ret;
}

int write_image(const char *path, const struct image *img)
{
	return write_file(path, img->bytes, img->len, 0755);
}

constexpr int exited(int code) { return (code & 0xff) << 8; }
constexpr int ALL_CHECKS = 0x1f;
} // namespace

KTEST(exec_elf, an_elf_program_starts_with_its_arguments_and_auxiliary_vector)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/elf", &img), 0);
	const char *const argv[] = {"elf", "a", "b", nullptr};
	KEXPECT_EQ(run_program("/ex/elf", argv), exited((3 << 5) | ALL_CHECKS));
	// Position independent, without an interpreter.
	build_image(&img, 0, 3);
	KEXPECT_EQ(write_image("/ex/pie", &img), 0);
	KEXPECT_EQ(run_program("/ex/pie", argv), exited((3 << 5) | ALL_CHECKS));
	// Position independent with the stack marker first: the first
	// loadable segment decides the placement.
	build_image(&img, 0, 3);
	const Elf32_Phdr load = *img.ph(0);
	*img.ph(0) = *img.ph(1);
	*img.ph(1) = load;
	KEXPECT_EQ(write_image("/ex/pie2", &img), 0);
	KEXPECT_EQ(run_program("/ex/pie2", argv), exited((3 << 5) | ALL_CHECKS));
	// Two segments 64 KiB apart: the room between them is not mapped, so
	// the read 32 KiB past the start faults.
	build_image(&img, 0, 3);
	memset(img.ph(1), 0, sizeof(Elf32_Phdr));
	img.ph(1)->p_type = 1;
	img.ph(1)->p_vaddr = 0x10000;
	img.ph(1)->p_memsz = 0x1000;
	img.ph(1)->p_flags = 6;
	KEXPECT_EQ(write_image("/ex/gap", &img), 0);
	const char *const six[] = {"gap", "1", "2", "3", "4", "5", nullptr};
	KEXPECT_EQ(run_program("/ex/gap", six), SIGSEGV);
	// A program that executes another: the second exec replaces a
	// process that has an address space of its own.
	// Its address space's counts come out even when it goes.
	const char *const again[] = {"elf", "/ex/elf", "b", "c", nullptr};
	ktest_log::capture_start();
	KEXPECT_EQ(run_program("/ex/elf", again), exited((3 << 5) | ALL_CHECKS));
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(ktest_log::captured, "BUG") == nullptr);
	// Through a script: the interpreter sees the script's name and the
	// arguments after the first.
	KEXPECT_EQ(write_file("/ex/run-elf", "#!/ex/elf -q\n", 13, 0755), 0);
	const char *const one[] = {"elf", nullptr};
	KEXPECT_EQ(run_program("/ex/run-elf", one), exited((3 << 5) | ALL_CHECKS));
}

namespace {
constexpr int killed_by(int sig) { return sig; }

// Makes the second program header name an interpreter path stored in the
// image's free room.
void set_interp(struct image *img, const char *path, unsigned long len)
{
	Elf32_Phdr *p = img->ph(1);
	memset(p, 0, sizeof(*p));
	p->p_type = 3;
	p->p_offset = 52 + 2 * 32;
	p->p_filesz = static_cast<u32>(len);
	memcpy(img->bytes + p->p_offset, path, len < 64 ? len : 64);
}

struct damage_case {
	const char *what;
	void (*damage)(struct image *img);
	int status;
};

const struct damage_case damage_cases[] = {
	// Refused before the point of no return: the caller gets the error.
	{"magic", [](struct image *i) { i->bytes[1] = 'X'; }, exited(ENOEXEC)},
	{"last magic byte", [](struct image *i) { i->bytes[3] = 'G'; }, exited(ENOEXEC)},
	{"64-bit class", [](struct image *i) { i->bytes[4] = 2; }, exited(ENOEXEC)},
	{"big-endian order", [](struct image *i) { i->bytes[5] = 2; }, exited(ENOEXEC)},
	{"version 0", [](struct image *i) { i->bytes[6] = 0; }, exited(ENOEXEC)},
	{"relocatable type", [](struct image *i) { i->eh()->e_type = 1; }, exited(ENOEXEC)},
	{"other machine", [](struct image *i) { i->eh()->e_machine = 62; }, exited(ENOEXEC)},
	{"entry size", [](struct image *i) { i->eh()->e_phentsize = 56; }, exited(ENOEXEC)},
	{"no program headers", [](struct image *i) { i->eh()->e_phnum = 0; }, exited(ENOEXEC)},
	{"129 program headers", [](struct image *i) { i->eh()->e_phnum = 129; }, exited(ENOEXEC)},
	{"65535 program headers", [](struct image *i) { i->eh()->e_phnum = 0xffff; }, exited(ENOEXEC)},
	{"headers past the end", [](struct image *i) { i->eh()->e_phoff = 0x10000; }, exited(ENOEXEC)},
	{"headers at a wrapping offset", [](struct image *i) { i->eh()->e_phoff = 0xfffffff0; }, exited(ENOEXEC)},
	{"truncated header", [](struct image *i) { i->len = 40; }, exited(ENOEXEC)},
	{"truncated headers", [](struct image *i) { i->len = 100; }, exited(ENOEXEC)},
	{"entry outside every segment", [](struct image *i) { i->eh()->e_entry = 0x09000000; }, exited(ENOEXEC)},
	{"interpreter without NUL", [](struct image *i) { set_interp(i, "/ex/elf", 7); }, exited(ENOEXEC)},
	{"interpreter of 1 byte", [](struct image *i) { set_interp(i, "", 1); }, exited(ENOEXEC)},
	{"interpreter of 5000 bytes", [](struct image *i) { set_interp(i, "/ex/elf", 5000); }, exited(ENOEXEC)},
	{"interpreter past the end",
	 [](struct image *i) {
		 set_interp(i, "/ex/elf", 8);
		 i->ph(1)->p_offset = 0x8000;
	 },
	 exited(EIO)},
	{"missing interpreter", [](struct image *i) { set_interp(i, "/ex/none", 9); }, exited(ENOENT)},
	{"interpreter of one character", [](struct image *i) { set_interp(i, "x", 2); }, exited(ENOENT)},
	{"interpreter for another machine", [](struct image *i) { set_interp(i, "/ex/other", 10); }, exited(80)},
	{"interpreter shorter than a header", [](struct image *i) { set_interp(i, "/ex/text", 9); }, exited(EIO)},
	{"interpreter not ELF", [](struct image *i) { set_interp(i, "/ex/long", 9); }, exited(80)},
	{"interpreter a directory", [](struct image *i) { set_interp(i, "/ex", 4); }, exited(EACCES)},
	// Found out after it: the new program is killed.
	{"segment in the kernel half",
	 [](struct image *i) {
		 i->ph(0)->p_vaddr = 0xc0000000;
		 i->eh()->e_entry = 0xc0000000 + IMG_CODE;
	 },
	 killed_by(SIGSEGV)},
	{"file size above memory size", [](struct image *i) { i->ph(0)->p_memsz = i->ph(0)->p_filesz - 1; },
	 killed_by(SIGSEGV)},
	{"segment wrapping past the top",
	 [](struct image *i) {
		 i->ph(0)->p_vaddr = 0xbffff000;
		 i->ph(0)->p_memsz = 0x2000;
		 i->eh()->e_entry = 0xbffff000 + IMG_CODE;
	 },
	 killed_by(SIGSEGV)},
	{"huge memory size", [](struct image *i) { i->ph(0)->p_memsz = 0xfffff000; }, killed_by(SIGSEGV)},
	{"file range wrapping",
	 [](struct image *i) {
		 i->ph(0)->p_offset = 0xfffff000;
		 i->ph(0)->p_filesz = i->ph(0)->p_memsz = 0x2000;
	 },
	 killed_by(SIGSEGV)},
	{"file and memory at different page offsets", [](struct image *i) { i->ph(0)->p_offset = 0x10; },
	 killed_by(SIGSEGV)},
	// A segment of zeros only, beside the program.
	{"zero-only segment",
	 [](struct image *i) {
		 Elf32_Phdr *p = i->ph(1);
		 memset(p, 0, sizeof(*p));
		 p->p_type = 1;
		 p->p_vaddr = IMG_BASE + 0x10000;
		 p->p_memsz = 0x3000;
		 p->p_flags = 6;
	 },
	 exited((1 << 5) | ALL_CHECKS)},
	// A segment that starts inside a page: the zeroing starts after its
	// file bytes all the same.
	{"segment starting inside a page",
	 [](struct image *i) {
		 Elf32_Phdr *p = i->ph(0);
		 p->p_offset += 0x20;
		 p->p_vaddr += 0x20;
		 p->p_filesz -= 0x20;
		 p->p_memsz -= 0x20;
	 },
	 exited((1 << 5) | ALL_CHECKS)},
	// Without a zero tail the rest of the page shows the file.
	{"no zero tail", [](struct image *i) { i->ph(0)->p_memsz = i->ph(0)->p_filesz; },
	 exited((1 << 5) | (ALL_CHECKS & ~16))},
	// Overlapping segments are the program's own business.
	{"overlapping segments", [](struct image *i) { *i->ph(1) = *i->ph(0); }, exited((1 << 5) | ALL_CHECKS)},
};
} // namespace

KTEST(exec_elf, the_stack_marker_decides_whether_the_stack_runs_code)
{
	make_dir("/ex");
	struct image img;
	const char *const five[] = {"stk", "1", "2", "3", "4", nullptr};
	// Marked not executable: the instruction on the stack faults.
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/stk", &img), 0);
	KEXPECT_EQ(run_program("/ex/stk", five), SIGSEGV);
	// Marked executable, or not marked at all (with a warning once).
	img.ph(1)->p_flags = 7;
	KEXPECT_EQ(write_image("/ex/stk", &img), 0);
	KEXPECT_EQ(run_program("/ex/stk", five), exited((5 << 5) | ALL_CHECKS));
	img.ph(1)->p_type = 0;
	KEXPECT_EQ(write_image("/ex/stk", &img), 0);
	KEXPECT_EQ(run_program("/ex/stk", five), exited((5 << 5) | ALL_CHECKS));
}

KTEST(exec_elf, damaged_images_fail_cleanly)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/elf", &img), 0);
	KEXPECT_EQ(write_file("/ex/text", "abcd", 4, 0755), 0);
	build_image(&img, IMG_BASE, 2);
	img.eh()->e_machine = 62;
	KEXPECT_EQ(write_image("/ex/other", &img), 0);
	static const char long_text[] = "a text file longer than an ELF header, but only text.";
	KEXPECT_EQ(write_file("/ex/long", long_text, sizeof(long_text), 0755), 0);
	const char *const argv[] = {"bad", nullptr};
	for (const auto &c : damage_cases) {
		build_image(&img, IMG_BASE, 2);
		c.damage(&img);
		KEXPECT_EQ(write_image("/ex/bad", &img), 0);
		const int status = run_program("/ex/bad", argv);
		if (status != c.status)
			ktest_fail(__kt, __FILE__, __LINE__, "%s: status 0x%x, expected 0x%x", c.what, status,
				   c.status);
	}
}

KTEST(exec_elf, a_first_segment_on_the_stack_is_refused_after_the_commit)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	// The first loadable segment asks for the top page, where the stack
	// lies when nothing is randomised; the code is in the second.
	*img.ph(1) = *img.ph(0);
	img.ph(0)->p_vaddr = 0xbffff000;
	img.ph(0)->p_filesz = img.ph(0)->p_memsz = 0x100;
	KEXPECT_EQ(write_image("/ex/onstack", &img), 0);
	const int saved = randomize_va_space;
	randomize_va_space = 0;
	ktest_log::capture_start();
	const char *const argv[] = {"onstack", nullptr};
	const int status = run_program("/ex/onstack", argv);
	ktest_log::capture_stop();
	randomize_va_space = saved;
	KEXPECT_EQ(status & 0x7f, SIGSEGV);
	KEXPECT_TRUE(strstr(ktest_log::captured, "Uhuuh, elf segment at bffff000 requested but the memory is mapped already") !=
		     nullptr);
}

KTEST(exec_elf, an_interpreter_runs_and_the_program_is_placed_at_4_mib)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/elf", &img), 0);
	// A position-independent program whose interpreter is the test
	// program: the interpreter runs, and the entry entry of its vector is
	// the program's, not its own.
	build_image(&img, 0, 3);
	set_interp(&img, "/ex/elf", 8);
	KEXPECT_EQ(write_image("/ex/dyn", &img), 0);
	const char *const argv[] = {"dyn", "x", nullptr};
	KEXPECT_EQ(run_program("/ex/dyn", argv), exited((2 << 5) | (ALL_CHECKS & ~4)));
}

KTEST(exec_elf, programs_that_run_and_end_leave_nothing_behind)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/elf", &img), 0);
	const char *const argv[] = {"elf", nullptr};
	// Ended tasks give their stacks back after a grace period.
	auto settled_free_pages = []() {
		release_deferred_files();
		rcu_barrier();
		release_deferred_files();
		return exact_free_pages();
	};
	// The caches reach their working size in the first runs.
	for (int i = 0; i < 40; i++)
		run_program("/ex/elf", argv);
	const unsigned long before = settled_free_pages();
	int ok = 0;
	for (int i = 0; i < 60; i++)
		ok += run_program("/ex/elf", argv) == exited((1 << 5) | ALL_CHECKS);
	KEXPECT_EQ(ok, 60);
	const unsigned long after = settled_free_pages();
	// Growing tables (process numbers climb) take a page now and then; a
	// page lost per run would be 60, a stack and an address space hundreds.
	KEXPECT_LE(before, after + 32);
}

namespace {
// What a child sets up before it executes the sleeping program.
struct before_exec {
	int kept_fd, closed_fd;
	int pid;
	int ret;
};
int exec_after_setup(void *arg)
{
	auto *b = static_cast<struct before_exec *>(arg);
	struct k_sigaction act = {};
	act.handler = 0x08048000;
	act.flags = 0x10000000;
	do_sigaction(SIGUSR1, &act, nullptr);
	act.handler = SIG_IGN_HANDLER;
	do_sigaction(SIGUSR2, &act, nullptr);
	b->kept_fd = open_fd("/ex", O_RDONLY | O_DIRECTORY);
	b->closed_fd = open_fd("/ex", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	const char *const seven[] = {"sleeper", "1", "2", "3", "4", "5", "6", nullptr};
	b->ret = kernel_execve("/ex/sleeper", seven, nullptr);
	if (b->ret && !signal_pending(current))
		do_exit(1 << 8);
	return 0;
}

bool fd_open_in(struct task_struct *t, int fd)
{
	struct fdtable *fdt = files_fdtable(t->files);
	return fd >= 0 && static_cast<unsigned int>(fd) < fdt->max_fds && fdt->fd[fd];
}
} // namespace

KTEST(exec_elf, the_new_program_gets_its_name_files_handlers_and_address_space)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/sleeper", &img), 0);
	static struct before_exec b;
	b = {-1, -1, 0, -1};
	const int pid = user_mode_thread(exec_after_setup, &b, SIGCHLD);
	KEXPECT_GT(pid, 0);
	if (pid <= 0)
		return;
	// Wait (bounded) until the new program runs and sleeps.
	struct task_struct *t = nullptr;
	for (int i = 0; i < 500; i++) {
		rcu_read_lock();
		t = find_task_by_vpid(pid);
		const bool ready = t && !strcmp(t->comm, "sleeper") && t->mm && READ_ONCE(t->__state) != TASK_RUNNING;
		rcu_read_unlock();
		if (ready)
			break;
		t = nullptr;
		msleep(2);
	}
	KEXPECT_TRUE(t != nullptr);
	if (t) {
		get_task_struct(t);
		KEXPECT_STREQ(t->comm, "sleeper");
		KEXPECT_EQ(b.ret, 0);
		KEXPECT_TRUE(fd_open_in(t, b.kept_fd));
		KEXPECT_FALSE(fd_open_in(t, b.closed_fd));
		// A caught signal goes back to its default, an ignored one stays
		// ignored, and no flags are left.
		KEXPECT_EQ(t->handlers->actions[SIGUSR1 - 1].handler, SIG_DFL_HANDLER);
		KEXPECT_EQ(t->handlers->actions[SIGUSR1 - 1].flags, 0UL);
		KEXPECT_EQ(t->handlers->actions[SIGUSR2 - 1].handler, SIG_IGN_HANDLER);
		KEXPECT_TRUE(t->mm->exec_file && !strcmp(reinterpret_cast<const char *>(
							 t->mm->exec_file->f_path.dentry->d_name.name),
						 "sleeper"));
		KEXPECT_EQ(get_dumpable(t->mm), DUMPABLE_USER);
		KEXPECT_EQ(t->exec_id_self, t->exec_id_parent + 1);
		KEXPECT_TRUE(t->active_mm == t->mm);
		send_sig(SIGKILL, t, 1);
		put_task_struct(t);
	}
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	use_init_mm();
	KEXPECT_EQ(status & 0x7f, SIGKILL);
}

namespace {
int exec_by_descriptor(void *arg)
{
	const int fd = open_fd(static_cast<const char *>(arg), O_RDONLY);
	const int ret = do_execveat_common(fd, getname_kernel(""), nullptr, nullptr, AT_FD_ITSELF);
	if (ret && !signal_pending(current))
		do_exit(1 << 8);
	return 0;
}
} // namespace

KTEST(exec_elf, a_program_run_through_its_descriptor_is_named_after_its_file)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/by-fd", &img), 0);
	static char path[] = "/ex/by-fd";
	const int pid = user_mode_thread(exec_by_descriptor, path, SIGCHLD);
	KEXPECT_GT(pid, 0);
	if (pid <= 0)
		return;
	// The program ends at once (one empty argument); its name is read
	// while it waits to be reaped.
	char comm[16] = "";
	for (int i = 0; i < 500 && !comm[0]; i++) {
		rcu_read_lock();
		struct task_struct *t = find_task_by_vpid(pid);
		if (t && (READ_ONCE(t->exit_state) & EXIT_ZOMBIE))
			memcpy(comm, t->comm, sizeof(comm));
		rcu_read_unlock();
		if (!comm[0])
			msleep(2);
	}
	KEXPECT_STREQ(comm, "by-fd");
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	use_init_mm();
	KEXPECT_EQ(status, exited((1 << 5) | ALL_CHECKS));
}

namespace {
struct completion thread_started, never_done;
int group_tids[3];

int waiting_thread(void *)
{
	complete(&thread_started);
	if (wait_for_completion_killable(&never_done))
		do_exit(current->group->group_exit_status);
	do_exit(0);
}

// A process of four threads whose leader executes the test program.
int threaded_exec(void *)
{
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = waiting_thread;
	for (int &tid : group_tids) {
		tid = kernel_clone(&req);
		wait_for_completion(&thread_started);
	}
	const char *const argv[] = {"elf", nullptr};
	const int ret = kernel_execve("/ex/elf", argv, nullptr);
	if (ret && !signal_pending(current))
		do_exit((-ret & 0xff) << 8);
	return 0;
}
} // namespace

KTEST(exec_elf, exec_in_a_leader_ends_the_other_threads_first)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/elf", &img), 0);
	init_completion(&thread_started);
	init_completion(&never_done);
	const int pid = user_mode_thread(threaded_exec, nullptr, SIGCHLD);
	KEXPECT_GT(pid, 0);
	if (pid <= 0)
		return;
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	use_init_mm();
	KEXPECT_EQ(status, exited((1 << 5) | ALL_CHECKS));
	for (int tid : group_tids) {
		KEXPECT_GT(tid, 0);
		KEXPECT_EQ(find_get_pid(tid), static_cast<struct pid *>(nullptr));
	}
}

namespace {
int exec_without_new_privileges(void *)
{
	__atomic_fetch_or(&current->atomic_flags, 1ul << PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
	const char *const argv[] = {"suid", nullptr};
	const int ret = kernel_execve("/ex/suid", argv, nullptr);
	if (ret && !signal_pending(current))
		do_exit((-ret & 0xff) << 8);
	return 0;
}
} // namespace

KTEST(exec_elf, set_user_id_programs_run_as_their_owner_unless_the_mount_says_no)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/suid", &img), 0);
	KEXPECT_EQ(init_chown("/ex/suid", 1000, 1000, 0), 0);
	KEXPECT_EQ(init_chmod("/ex/suid", 04755), 0);
	const char *const argv[] = {"suid", nullptr};
	// Root runs it as user 1000: a privilege change, reported as secure.
	KEXPECT_EQ(run_program("/ex/suid", argv), exited((1 << 5) | (ALL_CHECKS & ~8)));
	// Its address space takes the set-id dump mode (0: not dumpable).
	const char *const seven[] = {"suid", "1", "2", "3", "4", "5", "6", nullptr};
	struct child_request req = {"/ex/suid", seven};
	const int sleeper = user_mode_thread(exec_child, &req, SIGCHLD);
	KEXPECT_GT(sleeper, 0);
	int mode = -1;
	for (int i = 0; i < 500 && mode < 0 && sleeper > 0; i++) {
		rcu_read_lock();
		struct task_struct *t = find_task_by_vpid(sleeper);
		if (t && !strcmp(t->comm, "suid") && t->mm && READ_ONCE(t->__state) != TASK_RUNNING) {
			mode = get_dumpable(t->mm);
			send_sig(SIGKILL, t, 1);
		}
		rcu_read_unlock();
		if (mode < 0)
			msleep(2);
	}
	KEXPECT_EQ(mode, suid_dumpable);
	int killed = 0;
	KEXPECT_EQ(kernel_wait(sleeper, &killed), sleeper);
	use_init_mm();
	KEXPECT_EQ(killed & 0x7f, SIGKILL);
	// The set-id dump setting is a sysctl of 0 to 2.
	const struct ctl_table *dump = ktest_registered_sysctl("fs", "suid_dumpable");
	KEXPECT_TRUE(dump && dump->data == &suid_dumpable && dump->mode == 0644);
	// A task that asked for no new privileges keeps its ids.
	const int pid = user_mode_thread(exec_without_new_privileges, nullptr, SIGCHLD);
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	use_init_mm();
	KEXPECT_EQ(status, exited((1 << 5) | ALL_CHECKS));
	// On a mount without set-id bits it runs with the caller's ids.
	make_dir("/ex/nosuid");
	KEXPECT_EQ(init_mount("none", "/ex/nosuid", "ramfs", 0x2 /* no set-id */, nullptr), 0);
	KEXPECT_EQ(write_image("/ex/nosuid/suid", &img), 0);
	KEXPECT_EQ(init_chown("/ex/nosuid/suid", 1000, 1000, 0), 0);
	KEXPECT_EQ(init_chmod("/ex/nosuid/suid", 04755), 0);
	KEXPECT_EQ(run_program("/ex/nosuid/suid", argv), exited((1 << 5) | ALL_CHECKS));
}

namespace {
int exec_tid;
struct completion exec_thread_ready;

int exec_from_thread(void *)
{
	exec_tid = current->pid;
	complete(&exec_thread_ready);
	const char *const argv[] = {"elf", "x", nullptr};
	const int ret = kernel_execve("/ex/elf", argv, nullptr);
	if (ret && !signal_pending(current))
		do_exit((-ret & 0xff) << 8);
	return 0;
}

// A leader with two waiting threads and one that executes the program.
int leader_of_an_exec(void *)
{
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = waiting_thread;
	for (int i = 0; i < 2; i++) {
		group_tids[i] = kernel_clone(&req);
		wait_for_completion(&thread_started);
	}
	req.thread_fn = exec_from_thread;
	group_tids[2] = kernel_clone(&req);
	wait_for_completion(&exec_thread_ready);
	if (wait_for_completion_killable(&never_done))
		do_exit(current->group->group_exit_status);
	do_exit(0);
}
} // namespace

KTEST(exec_elf, exec_in_another_thread_takes_over_the_process_identity)
{
	make_dir("/ex");
	struct image img;
	build_image(&img, IMG_BASE, 2);
	KEXPECT_EQ(write_image("/ex/elf", &img), 0);
	init_completion(&thread_started);
	init_completion(&never_done);
	init_completion(&exec_thread_ready);
	const int pid = user_mode_thread(leader_of_an_exec, nullptr, SIGCHLD);
	KEXPECT_GT(pid, 0);
	if (pid <= 0)
		return;
	// The program runs under the process's id and its parent reaps it.
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	use_init_mm();
	KEXPECT_EQ(status, exited((2 << 5) | ALL_CHECKS));
	KEXPECT_GT(exec_tid, 0);
	KEXPECT_NE(exec_tid, pid);
	for (int tid : group_tids)
		KEXPECT_EQ(find_get_pid(tid), static_cast<struct pid *>(nullptr));
	KEXPECT_EQ(find_get_pid(pid), static_cast<struct pid *>(nullptr));
}
