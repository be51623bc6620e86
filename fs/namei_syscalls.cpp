// The system calls of the name space that need no open file: the wrappers
// copy the names in and call the name-space operations.
#include <kavro/errno.h>
#include <kavro/fs_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/namei.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

namespace {

inline int arg_int(unsigned long v) { return static_cast<int>(v); }
inline const char __user *arg_name(unsigned long v) { return reinterpret_cast<const char __user *>(v); }

} // namespace

long __ia32_sys_mkdirat(const struct pt_regs *regs)
{
	return do_mkdirat(arg_int(regs->bx), getname(arg_name(regs->cx)), static_cast<umode_t>(regs->dx));
}

long __ia32_sys_mkdir(const struct pt_regs *regs)
{
	return do_mkdirat(AT_FDCWD, getname(arg_name(regs->bx)), static_cast<umode_t>(regs->cx));
}

long __ia32_sys_mknodat(const struct pt_regs *regs)
{
	return do_mknodat(arg_int(regs->bx), getname(arg_name(regs->cx)), static_cast<umode_t>(regs->dx),
			  static_cast<unsigned int>(regs->si));
}

long __ia32_sys_mknod(const struct pt_regs *regs)
{
	return do_mknodat(AT_FDCWD, getname(arg_name(regs->bx)), static_cast<umode_t>(regs->cx),
			  static_cast<unsigned int>(regs->dx));
}

long __ia32_sys_rmdir(const struct pt_regs *regs) { return do_rmdir(AT_FDCWD, getname(arg_name(regs->bx))); }

long __ia32_sys_unlink(const struct pt_regs *regs) { return do_unlinkat(AT_FDCWD, getname(arg_name(regs->bx))); }

long __ia32_sys_unlinkat(const struct pt_regs *regs)
{
	const int flag = arg_int(regs->dx);
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(arg_int(regs->bx), getname(arg_name(regs->cx)));
	return do_unlinkat(arg_int(regs->bx), getname(arg_name(regs->cx)));
}

long __ia32_sys_symlinkat(const struct pt_regs *regs)
{
	return do_symlinkat(getname(arg_name(regs->bx)), arg_int(regs->cx), getname(arg_name(regs->dx)));
}

long __ia32_sys_symlink(const struct pt_regs *regs)
{
	return do_symlinkat(getname(arg_name(regs->bx)), AT_FDCWD, getname(arg_name(regs->cx)));
}

long __ia32_sys_linkat(const struct pt_regs *regs)
{
	const int flags = arg_int(regs->di);
	return do_linkat(arg_int(regs->bx), getname_uflags(arg_name(regs->cx), flags), arg_int(regs->dx),
			 getname(arg_name(regs->si)), flags);
}

long __ia32_sys_link(const struct pt_regs *regs)
{
	return do_linkat(AT_FDCWD, getname(arg_name(regs->bx)), AT_FDCWD, getname(arg_name(regs->cx)), 0);
}

long __ia32_sys_renameat2(const struct pt_regs *regs)
{
	return do_renameat2(arg_int(regs->bx), getname(arg_name(regs->cx)), arg_int(regs->dx),
			    getname(arg_name(regs->si)), static_cast<unsigned int>(regs->di));
}

long __ia32_sys_renameat(const struct pt_regs *regs)
{
	return do_renameat2(arg_int(regs->bx), getname(arg_name(regs->cx)), arg_int(regs->dx),
			    getname(arg_name(regs->si)), 0);
}

long __ia32_sys_rename(const struct pt_regs *regs)
{
	return do_renameat2(AT_FDCWD, getname(arg_name(regs->bx)), AT_FDCWD, getname(arg_name(regs->cx)), 0);
}

// chdir and chroot: the directory named by a copied name.
static long set_fs_dir_user(const char __user *name, bool root)
{
	struct path path;
	int error = user_path_at(AT_FDCWD, name, WF_FOLLOW | WF_DIRECTORY, &path);
	if (error)
		return error;
	error = set_fs_dir(&path, root);
	path_put(&path);
	return error;
}

long __ia32_sys_chdir(const struct pt_regs *regs) { return set_fs_dir_user(arg_name(regs->bx), false); }
long __ia32_sys_chroot(const struct pt_regs *regs) { return set_fs_dir_user(arg_name(regs->bx), true); }
