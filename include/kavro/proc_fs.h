// The process file system: entries other subsystems register under /proc.
#pragma once

#include <kavro/cred.h>
#include <kavro/seq_file.h>
#include <kavro/types.h>

struct proc_dir_entry;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct vm_area_struct;
struct sigset_t;

// Prints header and the set as sixteen hexadecimal digits (signal 64 first), then a newline.
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set);

// The operations of a registered regular file. Calls reach them through
// procfs's own file operations, which count callers so that removing the
// entry waits for the calls in progress and fails later ones.
struct proc_file_operations {
	unsigned int proc_flags; // PROC_ENTRY_PERMANENT: never removed, calls are not counted
	int (*proc_open)(struct inode *inode, struct file *file);
	ssize_t (*proc_read)(struct file *file, char __user *buf, size_t count, s64 *pos);
	ssize_t (*proc_read_iter)(struct kiocb *iocb, struct iov_iter *to);
	ssize_t (*proc_write)(struct file *file, const char __user *buf, size_t count, s64 *pos);
	s64 (*proc_lseek)(struct file *file, s64 offset, int whence);
	int (*proc_release)(struct inode *inode, struct file *file);
	unsigned int (*proc_poll)(struct file *file, struct poll_table_struct *pt);
	long (*proc_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*proc_mmap)(struct file *file, struct vm_area_struct *vma);
	unsigned long (*proc_get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags);
};
constexpr unsigned int PROC_ENTRY_PERMANENT = 1;

// Creation. parent null means /proc itself; name may name existing
// directories below parent with "/". Each returns the entry or null.
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_file_operations *proc_ops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_file_operations *proc_ops);
// A file whose text comes from a record walk (a seq_file with a private
// area of state_size bytes when it is not 0).
struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_file_operations *ops, unsigned int state_size,
					       void *data);
inline struct proc_dir_entry *proc_create_seq_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
						   const struct seq_file_operations *ops, void *data)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, data);
}
inline struct proc_dir_entry *proc_create_seq(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      const struct seq_file_operations *ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
// A file printed in one piece by show.
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
inline struct proc_dir_entry *proc_create_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
						 int (*show)(struct seq_file *, void *))
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}
// Files of a network namespace's /proc/net directory (parent): each open
// holds a reference to the namespace. A record walk's private area begins
// with the namespace (state_size at least sizeof(struct seq_net_private));
// a single report gets the namespace as its data. The _write forms take
// text writes; the others refuse opening for writing (-EACCES).
struct net;
struct seq_net_private {
	struct net *net;
};
struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_file_operations *ops, unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_file_operations *ops,
						  int (*write)(struct file *, char *, size_t), unsigned int state_size,
						  void *data);
struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *),
						    int (*write)(struct file *, char *, size_t), void *data);
int seq_open_net(struct inode *inode, struct file *file);
int seq_release_net(struct inode *inode, struct file *file);
int single_open_net(struct inode *inode, struct file *file);
int single_release_net(struct inode *inode, struct file *file);
// The namespace of an open network file.
inline struct net *seq_file_net(struct seq_file *seq) { return static_cast<struct seq_net_private *>(seq->private_data)->net; }
// A BPF iterator's private area: a reference to the caller's namespace in
// its first word, and its release.
int bpf_iter_init_seq_net(void *priv_data, void *aux);
void bpf_iter_fini_seq_net(void *priv_data);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup);
// A permanently empty directory, usable only as a mount point.
struct proc_dir_entry *proc_create_mount_point(const char *name);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);

void proc_set_size(struct proc_dir_entry *de, s64 size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
// The owner data of an open file's entry, and of its parent directory.
void *pde_data(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

// Removal: waits for the calls in progress and releases the files still
// open (their later calls fail).
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

// The write slot of files that take a line of text: the text, terminated,
// goes to the entry's write callback.
ssize_t proc_simple_write(struct file *f, const char __user *ubuf, size_t size, s64 *pos);

// Inode numbers outside the range get_next_ino hands out (namespaces use
// them too).
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
