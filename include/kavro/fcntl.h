// fcntl commands and their dispatcher.
#pragma once

struct file;
// The system-call wrappers are declared in <x86/syscall_wrappers.h>.

constexpr unsigned int F_DUPFD = 0;
constexpr unsigned int F_GETFD = 1;
constexpr unsigned int F_SETFD = 2;
constexpr unsigned int F_GETFL = 3;
constexpr unsigned int F_SETFL = 4;
constexpr unsigned int F_SAME_FILE = 1027;
constexpr unsigned int F_CREATED_QUERY = 1028;
constexpr unsigned int F_DUPFD_CLOEXEC = 1030;
constexpr unsigned int F_SETPIPE_SZ = 1031;
constexpr unsigned int F_GETPIPE_SZ = 1032;
constexpr unsigned int F_ADD_SEALS = 1033;
constexpr unsigned int F_GET_SEALS = 1034;
constexpr unsigned int F_SETOWN = 8;
constexpr unsigned int F_GETOWN = 9;
constexpr unsigned int F_SETSIG = 10;
constexpr unsigned int F_GETSIG = 11;
constexpr unsigned int F_SETOWN_EX = 15;
constexpr unsigned int F_GETOWN_EX = 16;
constexpr unsigned int F_SETLEASE = 1024;
constexpr unsigned int F_GETLEASE = 1025;
constexpr unsigned int F_NOTIFY = 1026;
constexpr unsigned int F_GET_RW_HINT = 1035;
constexpr unsigned int F_SET_RW_HINT = 1036;
constexpr int FD_CLOEXEC = 1;

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);

// Signal-driven I/O: who gets the signals of a file, and the lists of
// files that asked for them.
#include <kavro/cred.h>
#include <kavro/pid.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>

// A file's signal owner, made on first need and freed with the file.
struct fown_struct {
	struct file *file;
	rwlock_t lock;          // guards pid, pid_type, uid and euid
	struct pid *pid;        // the owner, or none
	enum pid_type pid_type; // a thread, a thread group or a process group
	kuid_t uid, euid;       // of the task that set the owner
	int signum;             // 0: plain SIGPOLL; else the signal to queue
};

constexpr int FASYNC_MAGIC = 0x4601;
// One file on an object's notification list.
struct fasync_struct {
	rwlock_t fa_lock; // guards fa_fd and fa_file
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
	struct rcu_callback fa_rcu;
};

// The reasons a queued signal carries.
#ifndef KAVRO_HOST_TEST // host test programs have the C library's, of the same values
constexpr int POLL_OUT = 2, POLL_MSG = 3, POLL_ERR = 4, POLL_PRI = 5, POLL_HUP = 6;
#endif

// Makes the file's owner record if it has none: 0 or -ENOMEM.
int file_f_owner_allocate(struct file *filp);
// Drops the owner record at the file's final release.
void file_f_owner_release(struct file *filp);
// Sets the owner: who > 0 a process, who < 0 a process group, 0 none.
int f_setown(struct file *filp, int who, bool force);
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, bool force);
void f_delown(struct file *filp);
// The owner as the caller sees it, negative for a process group; 0 if none.
int f_getown(struct file *filp);
// Signals the owner: reason is a POLL_* code.
void send_sigio(struct fown_struct *fown, int fd, int reason);
// SIGURG to the owner: 1 if the file has an owner, else 0.
int send_sigurg(struct file *filp);

struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *fa);
// Puts the file on the list with descriptor fd unless it is there; returns
// the entry already there (its descriptor updated), or null when new was used.
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry);
// Takes the file off the list: 1 if it was there, else 0.
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
