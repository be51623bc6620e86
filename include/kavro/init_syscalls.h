// Name-space calls for start-up code, on kernel path names.
#pragma once

#include <kavro/fs.h>

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	       void *data_page);
int init_chdir(const char *filename);
int init_chroot(const char *filename);
int init_chown(const char *filename, u32 user, u32 group, int flags);
int init_chmod(const char *filename, umode_t mode);
int init_eaccess(const char *filename);
struct kstat;
// Attributes of a path; AT_SYMLINK_NOFOLLOW in flags looks at a link itself.
int init_stat(const char *filename, struct kstat *stat, int flags);
int init_mknod(const char *filename, umode_t mode, unsigned int dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_mkdir(const char *pathname, umode_t mode);
int init_rmdir(const char *pathname);
int init_utimes(const char *filename, struct timespec64 *ts);
