// /proc/<pid> and /proc/<pid>/task/<tid>: directories made on lookup from
// two fixed tables, their descriptor directories and links, and the links
// /proc/self and /proc/thread-self.
#include <kavro/bitmap.h>
#include <kavro/file.h>
#include <kavro/user_namespace.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/mount.h>
#include <kavro/fdtable.h>
#include <kavro/fs_struct.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/namei.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/printk.h>
#include <kavro/ptrace.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/wait.h>

#include "../internal.h"
#include "proc_internal.h"

namespace {
constexpr s64 TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr int PID_MAX_LIMIT = PID_MAX_CEILING;

unsigned int nlink_tgid;
unsigned int nlink_tid;
unsigned int self_inum;
unsigned int thread_self_inum;

// The entry a process directory lists: a name, a mode and what the inode
// gets.
struct pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

constexpr pid_entry NOD(const char *name, umode_t mode, const struct inode_operations *iop,
			const struct file_operations *fop, union proc_op op)
{
	return pid_entry{name, static_cast<unsigned int>(__builtin_strlen(name)), mode, iop, fop, op};
}

} // namespace

unsigned long proc_task_lock(struct task_struct *task) { return _raw_spin_lock_irqsave(&task->attach_lock); }
void proc_task_unlock(struct task_struct *task, unsigned long flags)
{
	_raw_spin_unlock_irqrestore(&task->attach_lock, flags);
}

struct task_struct *get_proc_task(const struct inode *inode) { return get_pid_task(proc_pid(inode), PID_THREAD); }

unsigned int name_to_int(const struct qstr *qstr)
{
	const char *name = reinterpret_cast<const char *>(qstr->name);
	unsigned int len = qstr->len;
	unsigned int n = 0;

	if (len > 1 && *name == '0')
		return ~0U;
	while (len-- > 0) {
		const unsigned int c = static_cast<unsigned char>(*name++) - '0';
		if (c > 9)
			return ~0U;
		if (n >= (~0U - 9) / 10)
			return ~0U;
		n *= 10;
		n += c;
	}
	return n;
}

void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	// A kernel thread's files belong to root.
	if (unlikely(task->flags & PF_KTHREAD)) {
		*ruid = GLOBAL_ROOT_UID;
		*rgid = kgid_t{0};
		return;
	}
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(task->real_cred);
	kuid_t uid = cred->euid;
	kgid_t gid = cred->egid;
	rcu_read_unlock();
	// Files other than the directories themselves: without an address
	// space they belong to root too.
	if (mode != (S_IFDIR | 0555)) {
		const unsigned long flags = proc_task_lock(task);
		if (!task->mm) {
			uid = GLOBAL_ROOT_UID;
			gid = kgid_t{0};
		}
		proc_task_unlock(task, flags);
	}
	*ruid = uid;
	*rgid = gid;
}

void pid_update_inode(struct task_struct *task, struct inode *inode)
{
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
}

namespace {
int proc_nochmod_setattr_impl(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr)
{
	if (attr->ia_valid & AC_MODE)
		return -EPERM;
	struct inode *inode = d_inode(dentry);
	const int error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(idmap, inode, attr);
	return 0;
}

const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_nochmod_setattr_impl,
};

int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & WF_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	pid_update_inode(task, inode);
	put_task_struct(task);
	return 1;
}

} // namespace

int pid_delete_dentry(const struct dentry *dentry)
{
	rcu_read_lock();
	const bool gone = !pid_task(proc_pid(d_inode(dentry)), PID_THREAD);
	rcu_read_unlock();
	return gone;
}

int proc_nochmod_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr)
{
	return proc_nochmod_setattr_impl(idmap, dentry, attr);
}

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	struct proc_inode *ei = PROC_I(inode);
	inode->i_mode = mode;
	inode->i_ino = get_next_ino();
	simple_inode_init_ts(inode);
	inode->i_op = &proc_def_inode_operations;
	ei->pid = get_task_pid(task, PID_THREAD);
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	return inode;
}

bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task, int hide_pid_min)
{
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
		return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
	if (fs_info->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(fs_info->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct qstr qname = QSTR_INIT(name, len);
	u64 ino = 1;
	unsigned int type = DT_UNKNOWN;

	qname.hash = full_name_hash(dir, name, len);
	child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		DECLARE_WAIT_QUEUE_HEAD(wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			goto end_instantiate;
		if (d_in_lookup(child)) {
			struct dentry *res = instantiate(child, task, ptr);
			d_lookup_done(child);
			if (unlikely(res)) {
				dput(child);
				child = res;
				if (IS_ERR(child))
					goto end_instantiate;
			}
		}
	}
	if (IS_ERR(child))
		goto end_instantiate;
	if (d_inode(child)) {
		ino = d_inode(child)->i_ino;
		type = d_inode(child)->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return dir_emit(ctx, name, static_cast<int>(len), ino, type);
}

namespace {
struct dentry *proc_pident_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct pid_entry *p = static_cast<const struct pid_entry *>(ptr);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
	if (!inode)
		return ERR_PTR<struct dentry>(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *p,
				  const struct pid_entry *end)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = ERR_PTR<struct dentry>(-ENOENT);
	if (!task)
		return res;
	for (; p < end; p++) {
		if (p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len)) {
			res = proc_pident_instantiate(dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents, unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	if (ctx->pos >= static_cast<s64>(nents) + 2)
		goto out;
	for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

// One-report files: the row's show function with the live task.
int proc_single_show(struct seq_file *m, void *v)
{
	struct inode *inode = static_cast<struct inode *>(m->private_data);
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	struct pid *pid = proc_pid(inode);
	struct task_struct *task = get_pid_task(pid, PID_THREAD);
	if (!task)
		return -ESRCH;
	const int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

int proc_single_open(struct inode *inode, struct file *filp) { return single_open(filp, proc_single_show, inode); }

const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = proc_single_open,
	.release = single_release,
};

// Links: resolved only for callers allowed to examine the process.
bool proc_fd_access_allowed(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	bool allowed = false;
	if (task) {
		allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
		put_task_struct(task);
	}
	return allowed;
}

const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *)
{
	if (!dentry)
		return ERR_PTR<const char>(-ECHILD);
	if (!proc_fd_access_allowed(inode))
		return ERR_PTR<const char>(-EACCES);
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return ERR_PTR<const char>(error);
	error = nd_jump_link(&path);
	return error ? ERR_PTR<const char>(error) : nullptr;
}

int do_proc_readlink(const struct path *path, char __user *buffer, int buflen)
{
	char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	char *pathname = d_path(path, tmp, PAGE_SIZE);
	int len = static_cast<int>(PTR_ERR(pathname));
	if (!IS_ERR(pathname)) {
		len = static_cast<int>(tmp + PAGE_SIZE - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, static_cast<size_t>(len)))
			len = -EFAULT;
	}
	kfree(tmp);
	return len;
}

int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	error = do_proc_readlink(&path, buffer, buflen);
	path_put(&path);
	return error;
}
} // namespace

const struct inode_operations proc_pid_link_inode_operations = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_nochmod_setattr_impl,
};

namespace {
// /proc/<pid>/map_files: a link per file mapping, named "start-end" in
// hexadecimal, resolving to the mapped file.

// Parses "start-end" (lower-case hexadecimal, no leading zeros except a
// lone "0" start, nothing after): false when the name is not such.
bool dname_to_vma_addr(const struct qstr *name, unsigned long *start, unsigned long *end)
{
	const char *p = reinterpret_cast<const char *>(name->name);
	const char *const last = p + name->len;
	unsigned long *out[2] = {start, end};
	for (int part = 0; part < 2; part++) {
		const char *digits = p;
		unsigned long v = 0;
		while (p < last && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) {
			if (v >> 28)
				return false;
			v = v << 4 | static_cast<unsigned long>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
			p++;
		}
		const long n = p - digits;
		// No digits, or a leading zero (a start may be a lone "0").
		if (!n || (*digits == '0' && (n > 1 || part == 1)))
			return false;
		*out[part] = v;
		if (part == 0) {
			if (p >= last || *p != '-')
				return false;
			p++;
		}
	}
	return p == last;
}

// The file mapped exactly at [start, end) of the task, referenced: -ENOENT
// when there is none, else the access check's or the lock wait's error.
struct file *map_files_file(struct task_struct *task, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
	if (IS_ERR(mm))
		return ERR_PTR<struct file>(PTR_ERR(mm));
	struct file *file = ERR_PTR<struct file>(-EINTR);
	if (!mmap_read_lock_killable(mm)) {
		struct vm_area_struct *vma = find_vma(mm, start);
		file = ERR_PTR<struct file>(-ENOENT);
		if (vma && vma->start_addr == start && vma->end_addr == end && vma->file)
			file = get_file(vma->file);
		mmap_read_unlock(mm);
	}
	mmput(mm);
	return file;
}

// The dentry's mapping, as its name says.
struct file *map_files_file_of(struct dentry *dentry)
{
	unsigned long start, end;
	if (!dname_to_vma_addr(&dentry->d_name, &start, &end))
		return ERR_PTR<struct file>(-ENOENT);
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return ERR_PTR<struct file>(-ENOENT);
	struct file *file = map_files_file(task, start, end);
	put_task_struct(task);
	return file;
}

int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & WF_RCU)
		return -ECHILD;
	struct file *file = map_files_file_of(dentry);
	if (IS_ERR(file)) {
		const long err = PTR_ERR(file);
		return err == -EINTR ? -EINTR : 0;
	}
	fput(file);
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	put_task_struct(task);
	return 1;
}

const struct dentry_operations tid_map_files_dentry_operations = {
	.d_revalidate = map_files_d_revalidate,
	.d_delete = pid_delete_dentry,
};

int map_files_get_link(struct dentry *dentry, struct path *path)
{
	struct file *file = map_files_file_of(dentry);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	*path = file->f_path;
	path_get(path);
	fput(file);
	return 0;
}

// Following the links is for checkpoint tools and administrators.
const char *proc_map_files_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!ns_capable(&init_user_ns, CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return ERR_PTR<const char>(-EPERM);
	return proc_pid_get_link(dentry, inode, done);
}

const struct inode_operations proc_map_files_link_inode_operations = {
	.get_link = proc_map_files_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_nochmod_setattr_impl,
};

// ptr carries the file's open mode.
struct dentry *proc_map_files_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const unsigned int fmode = static_cast<unsigned int>(reinterpret_cast<unsigned long>(ptr));
	const umode_t mode = S_IFLNK | ((fmode & FM_READ) ? 0400 : 0) | ((fmode & FM_WRITE) ? 0200 : 0);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, mode);
	if (!inode)
		return ERR_PTR<struct dentry>(-ENOENT);
	PROC_I(inode)->op.proc_get_link = map_files_get_link;
	inode->i_op = &proc_map_files_link_inode_operations;
	inode->i_size = 64;
	d_set_d_op(dentry, &tid_map_files_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	unsigned long start, end;
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<struct dentry>(-ENOENT);
	struct dentry *result = ERR_PTR<struct dentry>(-ENOENT);
	if (dname_to_vma_addr(&dentry->d_name, &start, &end)) {
		struct file *file = map_files_file(task, start, end);
		if (IS_ERR(file)) {
			result = ERR_PTR<struct dentry>(PTR_ERR(file));
		} else {
			result = proc_map_files_instantiate(dentry, task,
							    reinterpret_cast<const void *>(static_cast<unsigned long>(file->f_mode)));
			fput(file);
		}
	}
	put_task_struct(task);
	return result;
}

struct map_files_info {
	unsigned long start, end;
	unsigned int mode;
};

int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	int ret = 0;
	struct map_files_info *info = nullptr;
	unsigned int nr = 0, capacity = 0;
	if (!dir_emit_dots(file, ctx))
		goto out;
	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
		if (IS_ERR(mm)) {
			ret = PTR_ERR(mm) == -ESRCH ? 0 : static_cast<int>(PTR_ERR(mm));
			goto out;
		}
		ret = mmap_read_lock_killable(mm);
		if (ret) {
			mmput(mm);
			goto out;
		}
		// Collect first: the listing cannot be made under the lock.
		s64 index = 2;
		for (struct vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, vma->end_addr)) {
			if (!vma->file || ++index <= ctx->pos)
				continue;
			if (nr == capacity) {
				const unsigned int grown = capacity ? capacity * 2 : 16;
				auto *bigger = static_cast<struct map_files_info *>(
					krealloc_noprof(info, grown * sizeof(struct map_files_info), GFP_KERNEL));
				if (!bigger) {
					ret = -ENOMEM;
					break;
				}
				info = bigger;
				capacity = grown;
			}
			info[nr++] = {vma->start_addr, vma->end_addr, vma->file->f_mode};
		}
		mmap_read_unlock(mm);
		mmput(mm);
	}
	for (unsigned int i = 0; !ret && i < nr; i++) {
		char name[24];
		const int len = snprintf(name, sizeof(name), "%lx-%lx", info[i].start, info[i].end);
		if (!proc_fill_cache(file, ctx, name, static_cast<unsigned int>(len), proc_map_files_instantiate, task,
				     reinterpret_cast<const void *>(static_cast<unsigned long>(info[i].mode))))
			break;
		ctx->pos++;
	}
out:
	kfree(info);
	put_task_struct(task);
	return ret;
}

const struct inode_operations proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.permission = proc_fd_permission,
	.setattr = proc_nochmod_setattr_impl,
};

const struct file_operations proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_map_files_readdir,
};

// The working directory or the root of the task's file-system context.
int get_task_fs_path(struct dentry *dentry, struct path *path, bool root)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;
	if (task) {
		const unsigned long flags = proc_task_lock(task);
		struct fs_struct *fs = task->fs;
		if (fs) {
			if (root)
				get_fs_root(fs, path);
			else
				get_fs_pwd(fs, path);
			result = 0;
		}
		proc_task_unlock(task, flags);
		put_task_struct(task);
	}
	return result;
}

int proc_cwd_link(struct dentry *dentry, struct path *path) { return get_task_fs_path(dentry, path, false); }
int proc_root_link(struct dentry *dentry, struct path *path) { return get_task_fs_path(dentry, path, true); }

int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	struct file *exe = mm->exec_file ? get_file(mm->exec_file) : nullptr;
	mmput(mm);
	if (!exe)
		return -ENOENT;
	*exe_path = exe->f_path;
	path_get(exe_path);
	fput(exe);
	return 0;
}

constexpr union proc_op show_op(int (*fn)(struct seq_file *, struct pid_namespace *, struct pid *,
					   struct task_struct *))
{
	return {.proc_show = fn};
}
constexpr union proc_op link_op(int (*fn)(struct dentry *, struct path *)) { return {.proc_get_link = fn}; }
constexpr union proc_op no_op = {};

// The thread directories of /proc/<pid>/task.
struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_task_readdir(struct file *file, struct dir_context *ctx);
int proc_task_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags);
int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);

const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_nochmod_setattr_impl,
	.getattr = proc_task_getattr,
};

const struct file_operations proc_task_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

constexpr struct pid_entry tgid_base_stuff[] = {
	NOD("task", S_IFDIR | 0555, &proc_task_inode_operations, &proc_task_operations, no_op),
	NOD("fd", S_IFDIR | 0500, &proc_fd_inode_operations, &proc_fd_operations, no_op),
	NOD("map_files", S_IFDIR | 0500, &proc_map_files_inode_operations, &proc_map_files_operations, no_op),
	NOD("fdinfo", S_IFDIR | 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations, no_op),
	NOD("ns", S_IFDIR | 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations, no_op),
	NOD("net", S_IFDIR | 0555, &proc_net_inode_operations, &proc_net_operations, no_op),
	NOD("environ", S_IFREG | 0400, nullptr, &proc_environ_operations, no_op),
	NOD("auxv", S_IFREG | 0400, nullptr, &proc_auxv_operations, no_op),
	NOD("status", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_status)),
	NOD("limits", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_limits)),
	NOD("comm", S_IFREG | 0644, nullptr, &proc_pid_set_comm_operations, no_op),
	NOD("cmdline", S_IFREG | 0444, nullptr, &proc_pid_cmdline_ops, no_op),
	NOD("stat", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_tgid_stat)),
	NOD("statm", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_statm)),
	NOD("maps", S_IFREG | 0444, nullptr, &proc_pid_maps_operations, no_op),
	NOD("mem", S_IFREG | 0600, nullptr, &proc_mem_operations, no_op),
	NOD("cwd", S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, link_op(proc_cwd_link)),
	NOD("root", S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, link_op(proc_root_link)),
	NOD("exe", S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, link_op(proc_exe_link)),
	NOD("mounts", S_IFREG | 0444, nullptr, &proc_mounts_operations, no_op),
	NOD("mountinfo", S_IFREG | 0444, nullptr, &proc_mountinfo_operations, no_op),
	NOD("mountstats", S_IFREG | 0400, nullptr, &proc_mountstats_operations, no_op),
	NOD("wchan", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_wchan)),
	NOD("schedstat", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_schedstat)),
	NOD("personality", S_IFREG | 0400, nullptr, &proc_single_file_operations, show_op(proc_pid_personality)),
	NOD("oom_score", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_oom_score)),
	NOD("oom_adj", S_IFREG | 0644, nullptr, &proc_oom_adj_operations, no_op),
	NOD("oom_score_adj", S_IFREG | 0644, nullptr, &proc_oom_score_adj_operations, no_op),
	NOD("uid_map", S_IFREG | 0644, nullptr, &proc_uid_map_operations, no_op),
	NOD("gid_map", S_IFREG | 0644, nullptr, &proc_gid_map_operations, no_op),
	NOD("projid_map", S_IFREG | 0644, nullptr, &proc_projid_map_operations, no_op),
	NOD("setgroups", S_IFREG | 0644, nullptr, &proc_setgroups_operations, no_op),
};

constexpr struct pid_entry tid_base_stuff[] = {
	NOD("fd", S_IFDIR | 0500, &proc_fd_inode_operations, &proc_fd_operations, no_op),
	NOD("fdinfo", S_IFDIR | 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations, no_op),
	NOD("ns", S_IFDIR | 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations, no_op),
	NOD("net", S_IFDIR | 0555, &proc_net_inode_operations, &proc_net_operations, no_op),
	NOD("environ", S_IFREG | 0400, nullptr, &proc_environ_operations, no_op),
	NOD("auxv", S_IFREG | 0400, nullptr, &proc_auxv_operations, no_op),
	NOD("status", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_status)),
	NOD("limits", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_limits)),
	NOD("comm", S_IFREG | 0644, nullptr, &proc_pid_set_comm_operations, no_op),
	NOD("cmdline", S_IFREG | 0444, nullptr, &proc_pid_cmdline_ops, no_op),
	NOD("stat", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_tid_stat)),
	NOD("statm", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_statm)),
	NOD("maps", S_IFREG | 0444, nullptr, &proc_pid_maps_operations, no_op),
	NOD("mem", S_IFREG | 0600, nullptr, &proc_mem_operations, no_op),
	NOD("cwd", S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, link_op(proc_cwd_link)),
	NOD("root", S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, link_op(proc_root_link)),
	NOD("exe", S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, link_op(proc_exe_link)),
	NOD("mounts", S_IFREG | 0444, nullptr, &proc_mounts_operations, no_op),
	NOD("mountinfo", S_IFREG | 0444, nullptr, &proc_mountinfo_operations, no_op),
	NOD("wchan", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_wchan)),
	NOD("schedstat", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_pid_schedstat)),
	NOD("personality", S_IFREG | 0400, nullptr, &proc_single_file_operations, show_op(proc_pid_personality)),
	NOD("oom_score", S_IFREG | 0444, nullptr, &proc_single_file_operations, show_op(proc_oom_score)),
	NOD("oom_adj", S_IFREG | 0644, nullptr, &proc_oom_adj_operations, no_op),
	NOD("oom_score_adj", S_IFREG | 0644, nullptr, &proc_oom_score_adj_operations, no_op),
	NOD("uid_map", S_IFREG | 0644, nullptr, &proc_uid_map_operations, no_op),
	NOD("gid_map", S_IFREG | 0644, nullptr, &proc_gid_map_operations, no_op),
	NOD("projid_map", S_IFREG | 0644, nullptr, &proc_projid_map_operations, no_op),
	NOD("setgroups", S_IFREG | 0644, nullptr, &proc_setgroups_operations, no_op),
};

constexpr unsigned int TGID_ENTRIES = sizeof(tgid_base_stuff) / sizeof(tgid_base_stuff[0]);
constexpr unsigned int TID_ENTRIES = sizeof(tid_base_stuff) / sizeof(tid_base_stuff[0]);

int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tgid_base_stuff, TGID_ENTRIES);
}
struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff, tgid_base_stuff + TGID_ENTRIES);
}
int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tid_base_stuff, TID_ENTRIES);
}
struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff, tid_base_stuff + TID_ENTRIES);
}

int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	const bool has_perms = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	if (!has_perms) {
		// Invisible processes are not there at all.
		if (fs_info->hide_pid == HIDEPID_INVISIBLE)
			return -ENOENT;
		return -EPERM;
	}
	return generic_permission(idmap, inode, mask);
}

} // namespace

int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	generic_fillattr(idmap, request_mask, inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = kgid_t{0};
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		const bool visible = has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE);
		if (visible)
			task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
		put_task_struct(task);
		if (!visible)
			return -ENOENT;
	}
	return 0;
}

namespace {
const struct file_operations proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_nochmod_setattr_impl,
	.getattr = pid_getattr,
};

const struct file_operations proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_nochmod_setattr_impl,
	.getattr = pid_getattr,
};

struct dentry *proc_pid_dir_instantiate(struct dentry *dentry, struct task_struct *task, bool thread)
{
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | 0555);
	if (!inode)
		return ERR_PTR<struct dentry>(-ENOENT);
	inode->i_op = thread ? &proc_tid_base_inode_operations : &proc_tgid_base_inode_operations;
	inode->i_fop = thread ? &proc_tid_base_operations : &proc_tgid_base_operations;
	inode->i_flags |= INF_IMMUTABLE;
	set_nlink(inode, thread ? nlink_tid : nlink_tgid);
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_pid_instantiate(struct dentry *dentry, struct task_struct *task, const void *)
{
	return proc_pid_dir_instantiate(dentry, task, false);
}

struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task, const void *)
{
	return proc_pid_dir_instantiate(dentry, task, true);
}

// The task with number nr in the mount's namespace, referenced.
struct task_struct *get_task_by_nr(struct super_block *sb, unsigned int nr)
{
	struct pid_namespace *ns = proc_sb_info(sb)->pid_ns;
	rcu_read_lock();
	struct task_struct *task = find_task_by_pid_ns(static_cast<int>(nr), ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *leader = get_proc_task(dir);
	struct dentry *result = ERR_PTR<struct dentry>(-ENOENT);
	if (!leader)
		return result;
	const unsigned int tid = name_to_int(&dentry->d_name);
	struct task_struct *task = tid == ~0U ? nullptr : get_task_by_nr(dentry->d_sb, tid);
	if (task) {
		if (task->group == leader->group)
			result = proc_task_instantiate(dentry, task, nullptr);
		put_task_struct(task);
	}
	put_task_struct(leader);
	return result;
}

// The index-th live thread of the group, referenced, or null.
struct task_struct *nth_thread(struct task_struct *leader, s64 index)
{
	struct task_struct *found = nullptr;
	read_lock(&tasklist_lock);
	if (leader->group) {
		struct task_struct *t;
		list_for_each_entry(t, &leader->group->thread_list, group_link) {
			if (index-- == 0) {
				found = t;
				get_task_struct(found);
				break;
			}
		}
	}
	read_unlock(&tasklist_lock);
	return found;
}

int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct task_struct *leader = get_proc_task(inode);
	if (!leader)
		return -ENOENT;
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	if (dir_emit_dots(file, ctx)) {
		for (;;) {
			struct task_struct *task = nth_thread(leader, ctx->pos - 2);
			if (!task)
				break;
			const int tid = __task_pid_nr_ns(task, PID_THREAD, ns);
			bool more = true;
			if (tid) { // an exiting thread reads 0: skip it
				char name[12];
				const int len = snprintf(name, sizeof(name), "%u", static_cast<unsigned int>(tid));
				more = proc_fill_cache(file, ctx, name, static_cast<unsigned int>(len),
						       proc_task_instantiate, task, nullptr);
			}
			put_task_struct(task);
			if (!more)
				break;
			ctx->pos++;
		}
	}
	put_task_struct(leader);
	return 0;
}

int proc_task_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct task_struct *p = get_proc_task(inode);
	generic_fillattr(idmap, request_mask, inode, stat);
	if (p) {
		stat->nlink += static_cast<unsigned int>(get_nr_threads(p));
		put_task_struct(p);
	}
	return 0;
}
} // namespace

void set_proc_pid_nlink(void)
{
	nlink_tgid = 2;
	for (const auto &p : tgid_base_stuff)
		if (S_ISDIR(p.mode))
			nlink_tgid++;
	nlink_tid = 2;
	for (const auto &p : tid_base_stuff)
		if (S_ISDIR(p.mode))
			nlink_tid++;
}

struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int)
{
	struct proc_fs_info *fs_info = proc_sb_info(dentry->d_sb);
	const unsigned int tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		return ERR_PTR<struct dentry>(-ENOENT);
	struct task_struct *task = get_task_by_nr(dentry->d_sb, tgid);
	if (!task)
		return ERR_PTR<struct dentry>(-ENOENT);
	struct dentry *result = ERR_PTR<struct dentry>(-ENOENT);
	// Only the ptraceable setting hides processes from lookups.
	if (fs_info->hide_pid != HIDEPID_NOT_PTRACEABLE || has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS))
		result = proc_pid_instantiate(dentry, task, nullptr);
	put_task_struct(task);
	return result;
}

namespace {
// The first thread-group leader numbered tgid or above in ns, referenced;
// *tgid is set to its number.
struct task_struct *next_tgid(struct pid_namespace *ns, int *tgid)
{
	struct task_struct *task = nullptr;
	rcu_read_lock();
	for (;;) {
		int nr = *tgid;
		struct pid *pid = static_cast<struct pid *>(idr_get_next(&ns->idr, &nr));
		if (!pid)
			break;
		*tgid = nr;
		task = pid_task(pid, PID_THREAD);
		if (task && thread_group_leader(task) && pid_task(pid, PID_TGROUP)) {
			get_task_struct(task);
			break;
		}
		task = nullptr;
		(*tgid)++;
	}
	rcu_read_unlock();
	return task;
}
} // namespace

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	struct pid_namespace *ns = fs_info->pid_ns;
	s64 pos = ctx->pos;

	if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
		return 0;
	if (pos == TGID_OFFSET - 2) {
		if (!dir_emit(ctx, "self", 4, d_inode(fs_info->proc_self)->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	if (pos == TGID_OFFSET - 1) {
		if (!dir_emit(ctx, "thread-self", 11, d_inode(fs_info->proc_thread_self)->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	int tgid = static_cast<int>(pos - TGID_OFFSET);
	for (;;) {
		struct task_struct *task = next_tgid(ns, &tgid);
		if (!task)
			break;
		cond_resched();
		if (has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
			char name[12];
			const int len = snprintf(name, sizeof(name), "%u", static_cast<unsigned int>(tgid));
			ctx->pos = tgid + TGID_OFFSET;
			if (!proc_fill_cache(file, ctx, name, static_cast<unsigned int>(len), proc_pid_instantiate, task,
					     nullptr)) {
				put_task_struct(task);
				return 0;
			}
		}
		put_task_struct(task);
		tgid++;
	}
	ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
	return 0;
}

// /proc/self and /proc/thread-self.
namespace {
void kfree_link(void *p) { kfree(p); }

const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	const int tgid = __task_pid_nr_ns(current, PID_TGROUP, ns);
	if (!tgid)
		return ERR_PTR<const char>(-ENOENT);
	char *name = static_cast<char *>(kmalloc(11, dentry ? GFP_KERNEL : GFP_ATOMIC));
	if (unlikely(!name))
		return ERR_PTR<const char>(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 11, "%u", static_cast<unsigned int>(tgid));
	set_delayed_call(done, kfree_link, name);
	return name;
}

const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	const int tgid = __task_pid_nr_ns(current, PID_TGROUP, ns);
	const int pid = __task_pid_nr_ns(current, PID_THREAD, ns);
	if (!pid)
		return ERR_PTR<const char>(-ENOENT);
	char *name = static_cast<char *>(kmalloc(27, dentry ? GFP_KERNEL : GFP_ATOMIC));
	if (unlikely(!name))
		return ERR_PTR<const char>(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 27, "%u/task/%u", static_cast<unsigned int>(tgid), static_cast<unsigned int>(pid));
	set_delayed_call(done, kfree_link, name);
	return name;
}

const struct inode_operations proc_self_inode_operations = {.get_link = proc_self_get_link};
const struct inode_operations proc_thread_self_inode_operations = {.get_link = proc_thread_self_get_link};

int proc_setup_link(struct super_block *s, const char *name, unsigned int inum,
		    const struct inode_operations *iops, struct dentry **slot)
{
	struct inode *root_inode = d_inode(s->s_root);
	int ret = -ENOMEM;
	inode_lock(root_inode);
	struct dentry *link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode(s);
		if (inode) {
			inode->i_ino = inum;
			simple_inode_init_ts(inode);
			inode->i_mode = S_IFLNK | 0777;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = kgid_t{0};
			inode->i_op = iops;
			d_add(link, inode);
			ret = 0;
		} else {
			dput(link);
		}
	}
	inode_unlock(root_inode);
	if (ret)
		pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
	else
		*slot = link;
	return ret;
}
} // namespace

int proc_setup_self(struct super_block *s)
{
	return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations, &proc_sb_info(s)->proc_self);
}

int proc_setup_thread_self(struct super_block *s)
{
	return proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
			       &proc_sb_info(s)->proc_thread_self);
}

void proc_self_init(void) { proc_alloc_inum(&self_inum); }
void proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }
