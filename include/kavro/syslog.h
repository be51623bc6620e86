// The syslog system call and the kmsg device: reading and writing the
// kernel log from user space.
#pragma once

#include <kavro/types.h>
#include <kavro/uaccess.h>

enum {
	SYSLOG_ACTION_CLOSE = 0,
	SYSLOG_ACTION_OPEN = 1,
	SYSLOG_ACTION_READ = 2,
	SYSLOG_ACTION_READ_ALL = 3,
	SYSLOG_ACTION_READ_CLEAR = 4,
	SYSLOG_ACTION_CLEAR = 5,
	SYSLOG_ACTION_CONSOLE_OFF = 6,
	SYSLOG_ACTION_CONSOLE_ON = 7,
	SYSLOG_ACTION_CONSOLE_LEVEL = 8,
	SYSLOG_ACTION_SIZE_UNREAD = 9,
	SYSLOG_ACTION_SIZE_BUFFER = 10,
};
enum { SYSLOG_FROM_READER = 0, SYSLOG_FROM_PROC = 1 };

int do_syslog(int type, char __user *buf, int len, int source);
long sys_syslog(int type, char __user *buf, int len);

extern int dmesg_restrict;

// The kmsg device over one open file: what the character-device layer
// calls through kmsg_fops.
struct devkmsg_user;
enum : unsigned { KMSG_EPOLLIN = 0x1, KMSG_EPOLLPRI = 0x2, KMSG_EPOLLERR = 0x8, KMSG_EPOLLRDNORM = 0x40 };
enum : int { KMSG_SEEK_SET = 0, KMSG_SEEK_END = 2, KMSG_SEEK_DATA = 3 };
enum : unsigned { KMSG_O_WRONLY = 1, KMSG_O_ACCMODE = 3, KMSG_O_NONBLOCK = 04000 };

struct kmsg_file_ops {
	long long (*llseek)(struct devkmsg_user *user, long long offset, int whence);
	long (*read)(struct devkmsg_user *user, char __user *buf, size_t count);
	long (*write)(struct devkmsg_user *user, const char __user *buf, size_t len);
	unsigned (*poll)(struct devkmsg_user *user);
	int (*open)(struct devkmsg_user **user, unsigned open_flags);
	int (*release)(struct devkmsg_user *user);
};
extern const struct kmsg_file_ops kmsg_fops;

// The write policy of the kmsg device: "on", "off" or "ratelimit".
enum : unsigned { DEVKMSG_LOG_MASK_ON = 1, DEVKMSG_LOG_MASK_OFF = 2, DEVKMSG_LOG_MASK_LOCK = 4 };
extern unsigned int devkmsg_log;
extern char devkmsg_log_str[10];
int control_devkmsg(char *str);
// The printk_devkmsg sysctl's write: text as written (with its newline).
int devkmsg_sysctl_set_loglvl(const char *text, size_t len);
