// "#!" scripts: the interpreter line of the file's first block names the
// program that runs instead, with an optional argument, followed by the
// script's name and the caller's arguments after the first.
#include <kavro/binfmts.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init.h>
#include <kavro/string.h>

namespace {
inline bool spacetab(char c) { return c == ' ' || c == '\t'; }

// The first byte of [first, last) that is not a blank, or null.
char *next_non_spacetab(char *first, const char *last)
{
	for (; first <= last; first++)
		if (!spacetab(*first))
			return first;
	return nullptr;
}

// The first blank or NUL of [first, last], or null.
char *next_terminator(char *first, const char *last)
{
	for (; first <= last; first++)
		if (spacetab(*first) || !*first)
			return first;
	return nullptr;
}

struct binfmt script_format = {
	.format_link = {},
	.owner_module = nullptr,
	.load_program = load_script,
	.unused_op = nullptr,
	.write_core = nullptr,
	.min_core_size = 0,
};

int __init init_script_binfmt()
{
	register_binfmt(&script_format);
	return 0;
}
core_initcall(init_script_binfmt);
} // namespace

int load_script(struct bprm *bprm)
{
	char *buf = bprm->header;
	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;

	// The line ends at the first newline; without one, only when the
	// interpreter's name is followed by a blank or NUL within the block,
	// so that a truncated name never runs.
	char *buf_end = static_cast<char *>(memchr(buf, '\n', BINPRM_BUF_SIZE));
	if (!buf_end) {
		buf_end = buf + BINPRM_BUF_SIZE - 1;
		char *p = next_non_spacetab(buf + 2, buf_end);
		if (!p)
			return -ENOEXEC;
		if (!next_terminator(p, buf_end))
			return -ENOEXEC;
	}
	// Blanks before the line end do not belong to the argument.
	while (buf_end > buf + 2 && spacetab(buf_end[-1]))
		buf_end--;
	char *i_name = next_non_spacetab(buf + 2, buf_end);
	if (!i_name || i_name == buf_end)
		return -ENOEXEC;
	char *i_sep = next_terminator(i_name, buf_end);
	char *i_arg = nullptr;
	if (i_sep && *i_sep)
		i_arg = next_non_spacetab(i_sep, buf_end);
	if (i_arg == buf_end)
		i_arg = nullptr;

	// A script named through a close-on-exec descriptor cannot be
	// reopened by its interpreter.
	if (bprm->exec_flags & EXEC_PATH_INACCESSIBLE)
		return -ENOENT;

	int retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_string_kernel(bprm->interp_name, bprm);
	if (retval < 0)
		return retval;
	bprm->arg_count++;
	*buf_end = '\0';
	if (i_arg) {
		*i_sep = '\0';
		retval = copy_string_kernel(i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->arg_count++;
	}
	if (i_sep)
		*i_sep = '\0';
	retval = copy_string_kernel(i_name, bprm);
	if (retval)
		return retval;
	bprm->arg_count++;
	retval = bprm_change_interp(i_name, bprm);
	if (retval < 0)
		return retval;

	struct file *file = open_exec(i_name);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	bprm->next_file = file;
	return 0;
}
