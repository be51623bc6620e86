// Opening and closing files.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/printk.h>
#include <x86/ptrace.h>

int filp_flush(struct file *filp, void *id)
{
	if (!atomic_long_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0 (f_op=%ps)\n", filp->f_op);
		return 0;
	}
	int retval = 0;
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (!(filp->f_mode & FM_PATH))
		locks_remove_posix(filp, id);
	return retval;
}

int filp_close(struct file *filp, void *id)
{
	const int retval = filp_flush(filp, id);
	fput(filp);
	return retval;
}

long __ia32_sys_close(const struct pt_regs *regs)
{
	struct file *file = file_close_fd(static_cast<unsigned int>(regs->bx));
	if (!file)
		return -EBADF;
	int retval = filp_flush(file, current_files());
	__fput_sync(file);
	// The descriptor is gone, so an interrupted flush cannot be restarted.
	if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -514 || retval == -516)
		retval = -EINTR;
	return retval;
}
