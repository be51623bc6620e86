// /proc/sys: the registry of sysctl tables shown as a directory tree, with
// reads and writes through each entry's text handler.
#include <kavro/boot_params.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/kstrtox.h>
#include <kavro/moduleparam.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/panic.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/uio.h>
#include <kavro/wait.h>

#include "../../kernel/init/init_steps.h"
#include "../../kernel/init/start_kernel.h"
#include "proc_internal.h"

struct sysctl_dir;

// One registered table (or a directory's own one-entry table).
struct sysctl_header {
	const struct ctl_table *ctl_table;
	int ctl_table_size;
	int used;     // running users
	int count;    // references to the memory: 1 + one per inode
	int nreg;     // registrations: 1 + children and links
	struct completion *unregistering;
	const struct ctl_table *ctl_table_arg;
	struct sysctl_dir *parent;
	struct sysctl_node *node;
	struct list_head inodes;
	int type; // SYSCTL_TABLE_TYPE_*
	struct rcu_callback rcu;
};

// One entry's place in its directory's index.
struct sysctl_node {
	struct rb_node node;
	struct sysctl_header *header;
};

struct sysctl_dir {
	struct sysctl_header header;
	struct rb_tree root;
};

namespace {
constexpr int SYSCTL_TABLE_TYPE_DEFAULT = 0;
// Reads and writes of this size or more are refused.
constexpr size_t SYSCTL_MAX_TRANSFER = 0x400000;
constexpr int SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY = 1;

// The going-away mark of a header nobody was using.
struct completion *const GOING_AWAY = reinterpret_cast<struct completion *>(-1L);

DEFINE_SPINLOCK(sysctl_lock);

const struct ctl_table root_table[] = {{"", nullptr, 0, S_IFDIR | 0555, nullptr, nullptr, nullptr, nullptr}};
// The default (and so far only) set: its top directory.
struct sysctl_dir root_dir;

// The marker table of a permanently empty directory.
const struct ctl_table sysctl_mount_point[] = {{"", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr}};

bool is_empty_dir(struct sysctl_header *head) { return head->type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY; }

int namecmp(const char *name1, int len1, const char *name2, int len2)
{
	const int cmp = memcmp(name1, name2, static_cast<size_t>(len1 < len2 ? len1 : len2));
	return cmp ? cmp : len1 - len2;
}

const struct ctl_table *node_entry(struct sysctl_node *node)
{
	struct sysctl_header *head = node->header;
	return &head->ctl_table[node - head->node];
}

// Called with sysctl_lock held.
const struct ctl_table *find_entry(struct sysctl_header **phead, struct sysctl_dir *dir, const char *name,
				   int namelen)
{
	struct rb_node *node = dir->root.rb_node;
	while (node) {
		struct sysctl_node *ctl_node = rb_entry(node, struct sysctl_node, node);
		const struct ctl_table *entry = node_entry(ctl_node);
		const int cmp = namecmp(name, namelen, entry->procname, static_cast<int>(strlen(entry->procname)));
		if (cmp < 0) {
			node = node->left;
		} else if (cmp > 0) {
			node = node->right;
		} else {
			*phead = ctl_node->header;
			return entry;
		}
	}
	return nullptr;
}

void sysctl_print_dir(struct sysctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

int insert_entry(struct sysctl_header *head, const struct ctl_table *entry)
{
	struct sysctl_node *node = &head->node[entry - head->ctl_table];
	struct rb_node **p = &head->parent->root.rb_node, *parent = nullptr;
	const char *name = entry->procname;
	const int namelen = static_cast<int>(strlen(name));
	while (*p) {
		parent = *p;
		struct sysctl_node *parent_node = rb_entry(parent, struct sysctl_node, node);
		const struct ctl_table *parent_entry = node_entry(parent_node);
		const int cmp = namecmp(name, namelen, parent_entry->procname,
					static_cast<int>(strlen(parent_entry->procname)));
		if (cmp < 0) {
			p = &(*p)->left;
		} else if (cmp > 0) {
			p = &(*p)->right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color(&node->node, &head->parent->root);
	return 0;
}

void erase_entry(struct sysctl_header *head, const struct ctl_table *entry)
{
	struct sysctl_node *node = &head->node[entry - head->ctl_table];
	rb_erase(&node->node, &head->parent->root);
}

void init_header(struct sysctl_header *head, const struct ctl_table *table, int table_size,
		 struct sysctl_node *node)
{
	head->ctl_table = table;
	head->ctl_table_size = table_size;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->parent = nullptr;
	head->node = node;
	INIT_LIST_HEAD(&head->inodes);
	head->type = SYSCTL_TABLE_TYPE_DEFAULT;
	if (node) {
		for (int i = 0; i < table_size; i++)
			node[i].header = head;
	}
	if (table == sysctl_mount_point)
		head->type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

void erase_header(struct sysctl_header *head)
{
	for (int i = 0; i < head->ctl_table_size; i++)
		erase_entry(head, &head->ctl_table[i]);
}

int insert_header(struct sysctl_dir *dir, struct sysctl_header *header)
{
	// Nothing may be added to a permanently empty directory.
	if (is_empty_dir(&dir->header))
		return -EROFS;
	if (header->ctl_table == sysctl_mount_point) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		dir->header.type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
	}
	dir->header.nreg++;
	header->parent = dir;
	for (int i = 0; i < header->ctl_table_size; i++) {
		const int err = insert_entry(header, &header->ctl_table[i]);
		if (err) {
			for (int j = 0; j < i; j++)
				erase_entry(header, &header->ctl_table[j]);
			if (header->ctl_table == sysctl_mount_point)
				dir->header.type = SYSCTL_TABLE_TYPE_DEFAULT;
			header->parent = nullptr;
			dir->header.nreg--;
			return err;
		}
	}
	return 0;
}

// Called with sysctl_lock held.
bool use_table(struct sysctl_header *p)
{
	if (unlikely(p->unregistering))
		return false;
	p->used++;
	return true;
}

void unuse_table(struct sysctl_header *p)
{
	if (!--p->used && unlikely(p->unregistering) && p->unregistering != GOING_AWAY)
		complete(p->unregistering);
}

void free_head(struct rcu_callback *rcu) { kfree(container_of(rcu, struct sysctl_header, rcu)); }

void put_header(struct sysctl_header *head)
{
	if (!--head->count)
		call_rcu(&head->rcu, free_head);
}

// Invalidates the dentries of every inode made from head.
void proc_sys_invalidate_dcache(struct sysctl_header *head)
{
	for (;;) {
		spin_lock(&sysctl_lock);
		struct inode *inode = nullptr;
		struct proc_inode *ei;
		list_for_each_entry(ei, &head->inodes, sibling_inodes) {
			inode = igrab(&ei->vfs_inode);
			if (inode)
				break;
		}
		if (inode)
			list_del_init(&PROC_I(inode)->sibling_inodes);
		spin_unlock(&sysctl_lock);
		if (!inode)
			return;
		// Each lookup makes its own inode: one name to invalidate.
		struct dentry *dentry = d_find_alias(inode);
		if (dentry) {
			d_invalidate(dentry);
			dput(dentry);
		}
		iput(inode);
	}
}

// Called with sysctl_lock held; may drop it to wait.
void start_unregistering(struct sysctl_header *p)
{
	if (unlikely(p->used)) {
		DECLARE_COMPLETION(wait);
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
	} else {
		p->unregistering = GOING_AWAY;
		spin_unlock(&sysctl_lock);
	}
	proc_sys_invalidate_dcache(p);
	spin_lock(&sysctl_lock);
	erase_header(p);
}

// Called with sysctl_lock held.
void drop_sysctl_table(struct sysctl_header *header)
{
	struct sysctl_dir *parent = header->parent;
	if (--header->nreg)
		return;
	if (parent)
		start_unregistering(header);
	put_header(header);
	if (parent)
		drop_sysctl_table(&parent->header);
}

struct sysctl_header *sysctl_head_grab(struct sysctl_header *head)
{
	spin_lock(&sysctl_lock);
	const bool ok = use_table(head);
	spin_unlock(&sysctl_lock);
	return ok ? head : ERR_PTR<struct sysctl_header>(-ENOENT);
}

void sysctl_head_finish(struct sysctl_header *head)
{
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

struct sysctl_dir *new_dir(const char *name, int namelen)
{
	const size_t size = sizeof(struct sysctl_dir) + sizeof(struct sysctl_node) + sizeof(struct ctl_table) +
			    static_cast<size_t>(namelen) + 1;
	auto *new_d = static_cast<struct sysctl_dir *>(kzalloc(size, GFP_KERNEL));
	if (!new_d)
		return nullptr;
	auto *node = reinterpret_cast<struct sysctl_node *>(new_d + 1);
	auto *table = reinterpret_cast<struct ctl_table *>(node + 1);
	char *new_name = reinterpret_cast<char *>(table + 1);
	memcpy(new_name, name, static_cast<size_t>(namelen));
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | 0555;
	init_header(&new_d->header, table, 1, node);
	return new_d;
}

// The subdirectory name of dir with a registration added; called and
// returns with sysctl_lock held.
struct sysctl_dir *get_subdir(struct sysctl_dir *dir, const char *name, int namelen)
{
	struct sysctl_dir *subdir, *new_d = nullptr;
	struct sysctl_header *head;
	const struct ctl_table *entry;
	int err;

	entry = find_entry(&head, dir, name, namelen);
	err = -ENOMEM;
	if (!entry) {
		spin_unlock(&sysctl_lock);
		new_d = new_dir(name, namelen);
		spin_lock(&sysctl_lock);
		if (!new_d)
			goto failed;
		// Another registration may have made it meanwhile.
		entry = find_entry(&head, dir, name, namelen);
		if (!entry) {
			err = insert_header(dir, &new_d->header);
			subdir = new_d;
			if (err)
				goto failed;
			goto found;
		}
	}
	err = -ENOTDIR;
	if (!S_ISDIR(entry->mode))
		goto failed;
	subdir = container_of(head, struct sysctl_dir, header);
found:
	subdir->header.nreg++;
	// The creation reference of a new directory: inserted, its parent's
	// index and our registration now hold it.
	if (new_d)
		drop_sysctl_table(&new_d->header);
	drop_sysctl_table(&dir->header);
	return subdir;
failed:
	pr_err("sysctl could not get directory: ");
	sysctl_print_dir(dir);
	pr_cont("%*.*s %ld\n", namelen, namelen, name, static_cast<long>(err));
	if (new_d)
		drop_sysctl_table(&new_d->header);
	drop_sysctl_table(&dir->header);
	return ERR_PTR<struct sysctl_dir>(err);
}

__printf(3, 4) int sysctl_err(const char *path, const struct ctl_table *table, const char *fmt, ...)
{
	char msg[96];
	va_list args;
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, msg);
	return -EINVAL;
}

int sysctl_check_table_array(const char *path, const struct ctl_table *table)
{
	int err = 0;
	if (table->proc_handler == proc_douintvec || table->proc_handler == proc_douintvec_minmax) {
		if (table->maxlen != sizeof(unsigned int))
			err |= sysctl_err(path, table, "array not allowed");
	}
	if (table->proc_handler == proc_dou8vec_minmax) {
		if (table->maxlen != sizeof(u8))
			err |= sysctl_err(path, table, "array not allowed");
		if (table->extra1 && *static_cast<const unsigned int *>(table->extra1) > 255U)
			err |= sysctl_err(path, table, "range value too large for proc_dou8vec_minmax");
		if (table->extra2 && *static_cast<const unsigned int *>(table->extra2) > 255U)
			err |= sysctl_err(path, table, "range value too large for proc_dou8vec_minmax");
	}
	if (table->proc_handler == proc_dobool) {
		if (table->maxlen != sizeof(bool))
			err |= sysctl_err(path, table, "array not allowed");
	}
	return err;
}

int sysctl_check_table(const char *path, struct sysctl_header *header)
{
	int err = 0;
	for (int i = 0; i < header->ctl_table_size; i++) {
		const struct ctl_table *entry = &header->ctl_table[i];
		if (!entry->procname)
			err |= sysctl_err(path, entry, "procname is null");
		proc_handler *h = entry->proc_handler;
		if (h == proc_dostring || h == proc_dobool || h == proc_dointvec || h == proc_douintvec ||
		    h == proc_douintvec_minmax || h == proc_dointvec_minmax || h == proc_dou8vec_minmax ||
		    h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies ||
		    h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax) {
			if (!entry->data)
				err |= sysctl_err(path, entry, "No data");
			if (!entry->maxlen)
				err |= sysctl_err(path, entry, "No maxlen");
			else
				err |= sysctl_check_table_array(path, entry);
		}
		if (!entry->proc_handler)
			err |= sysctl_err(path, entry, "No proc_handler");
		if ((entry->mode & 0666) != entry->mode)
			err |= sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
	}
	return err;
}
} // namespace

struct sysctl_header *__register_sysctl_table(const char *path, const struct ctl_table *table, size_t table_size)
{
	const size_t size = sizeof(struct sysctl_header) + sizeof(struct sysctl_node) * table_size;
	auto *header = static_cast<struct sysctl_header *>(kzalloc(size, GFP_KERNEL | __GFP_ACCOUNT));
	if (!header)
		return nullptr;
	auto *node = reinterpret_cast<struct sysctl_node *>(header + 1);
	init_header(header, table, static_cast<int>(table_size), node);
	if (sysctl_check_table(path, header))
		goto fail;

	{
		spin_lock(&sysctl_lock);
		struct sysctl_dir *dir = &root_dir;
		dir->header.nreg++;
		spin_unlock(&sysctl_lock);

		// Find the directory, making what is missing.
		char *copy = kstrdup(path, GFP_KERNEL);
		if (!copy) {
			spin_lock(&sysctl_lock);
			drop_sysctl_table(&dir->header);
			spin_unlock(&sysctl_lock);
			goto fail;
		}
		spin_lock(&sysctl_lock);
		char *cursor = copy, *name;
		while ((name = strsep(&cursor, "/")) != nullptr) {
			if (!*name)
				continue;
			dir = get_subdir(dir, name, static_cast<int>(strlen(name)));
			if (IS_ERR(dir))
				break;
		}
		kfree(copy);
		if (IS_ERR(dir)) {
			spin_unlock(&sysctl_lock);
			goto fail;
		}
		const int err = insert_header(dir, header);
		drop_sysctl_table(&dir->header);
		spin_unlock(&sysctl_lock);
		if (err)
			goto fail;
	}
	return header;
fail:
	kfree(header);
	return nullptr;
}

struct sysctl_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size)
{
	return __register_sysctl_table(path, table, table_size);
}

struct sysctl_header *register_sysctl_mount_point(const char *path)
{
	return __register_sysctl_table(path, sysctl_mount_point, 0);
}

void __register_sysctl_init(const char *path, const struct ctl_table *table, const char *table_name,
			    size_t table_size)
{
	if (unlikely(!register_sysctl_sz(path, table, table_size)))
		pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

void unregister_sysctl_table(struct sysctl_header *header)
{
	if (!header)
		return;
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

// The procfs side.
namespace {
const struct inode_operations &proc_sys_dir_iops();
const struct file_operations &proc_sys_dir_fops();
const struct inode_operations &proc_sys_file_iops();
const struct file_operations &proc_sys_file_fops();
extern const struct dentry_operations proc_sys_dentry_operations;

struct sysctl_header *grab_header(struct inode *inode)
{
	struct sysctl_header *head = PROC_I(inode)->sysctl;
	if (!head)
		head = &root_dir.header;
	return sysctl_head_grab(head);
}

struct inode *proc_sys_make_inode(struct super_block *sb, struct sysctl_header *head,
				  const struct ctl_table *table)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR<struct inode>(-ENOMEM);
	inode->i_ino = get_next_ino();
	struct proc_inode *ei = PROC_I(inode);
	spin_lock(&sysctl_lock);
	if (unlikely(head->unregistering)) {
		spin_unlock(&sysctl_lock);
		iput(inode);
		return ERR_PTR<struct inode>(-ENOENT);
	}
	ei->sysctl = head;
	ei->sysctl_entry = table;
	list_add(&ei->sibling_inodes, &head->inodes);
	head->count++;
	spin_unlock(&sysctl_lock);

	simple_inode_init_ts(inode);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_file_iops();
		inode->i_fop = &proc_sys_file_fops();
	} else {
		inode->i_op = &proc_sys_dir_iops();
		inode->i_fop = &proc_sys_dir_fops();
		if (is_empty_dir(head))
			make_empty_dir_inode(inode);
	}
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = kgid_t{0};
	return inode;
}

struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct sysctl_header *head = grab_header(dir);
	if (IS_ERR(head))
		return reinterpret_cast<struct dentry *>(head);
	struct sysctl_dir *ctl_dir = container_of(head, struct sysctl_dir, header);
	struct sysctl_header *h = nullptr;
	struct dentry *err = ERR_PTR<struct dentry>(-ENOENT);

	spin_lock(&sysctl_lock);
	const struct ctl_table *p = find_entry(&h, ctl_dir, reinterpret_cast<const char *>(dentry->d_name.name),
					       static_cast<int>(dentry->d_name.len));
	if (p && !use_table(h))
		p = nullptr;
	spin_unlock(&sysctl_lock);
	if (p) {
		d_set_d_op(dentry, &proc_sys_dentry_operations);
		struct inode *inode = proc_sys_make_inode(dir->i_sb, h, p);
		err = IS_ERR(inode) ? reinterpret_cast<struct dentry *>(inode) : d_splice_alias(inode, dentry);
		sysctl_head_finish(h);
	}
	sysctl_head_finish(head);
	return err;
}

int test_perm(int mode, int op)
{
	if (uid_eq(current_cred()->euid, GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_group_p(kgid_t{0}))
		mode >>= 3;
	if ((op & ~mode & (ACC_READ | ACC_WRITE | ACC_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int sysctl_perm(const struct ctl_table *table, int op) { return test_perm(table->mode, op); }

ssize_t proc_sys_call_handler(struct kiocb *iocb, struct iov_iter *iter, int write)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct sysctl_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	size_t count = iov_iter_count(iter);
	char *kbuf;
	ssize_t error;

	if (IS_ERR(head))
		return PTR_ERR(head);
	// Access is checked again here, not only at open.
	error = -EPERM;
	if (sysctl_perm(table, write ? ACC_WRITE : ACC_READ))
		goto out;
	error = -EINVAL;
	if (!table->proc_handler)
		goto out;
	// Nothing unreasonably large reaches a handler.
	error = -ENOMEM;
	if (count >= SYSCTL_MAX_TRANSFER)
		goto out;
	kbuf = static_cast<char *>(kvzalloc(count + 1, GFP_KERNEL));
	if (!kbuf)
		goto out;
	if (write) {
		error = -EFAULT;
		if (_copy_from_iter(kbuf, count, iter) != count)
			goto out_free_buf;
		kbuf[count] = '\0';
	}
	error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
	if (error)
		goto out_free_buf;
	if (!write) {
		error = -EFAULT;
		if (_copy_to_iter(kbuf, count, iter) < count)
			goto out_free_buf;
	}
	error = static_cast<ssize_t>(count);
out_free_buf:
	kvfree(kbuf);
out:
	sysctl_head_finish(head);
	return error;
}

ssize_t proc_sys_read(struct kiocb *iocb, struct iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 0); }
ssize_t proc_sys_write(struct kiocb *iocb, struct iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 1); }

int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct sysctl_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (table->poll)
		filp->private_data = reinterpret_cast<void *>(static_cast<unsigned long>(atomic_read(&table->poll->event)));
	sysctl_head_finish(head);
	return 0;
}

unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	struct sysctl_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	unsigned int ret = 0x145; // readable and writable, normal data both ways
	if (IS_ERR(head))
		return 0x18; // error and hang-up
	if (table->proc_handler && table->poll) {
		const unsigned long event = reinterpret_cast<unsigned long>(filp->private_data);
		poll_wait(filp, &table->poll->wait, wait);
		if (event != static_cast<unsigned long>(atomic_read(&table->poll->event))) {
			filp->private_data = reinterpret_cast<void *>(static_cast<unsigned long>(atomic_read(&table->poll->event)));
			ret = 0x4b; // readable, normal data, error and priority: the value changed
		}
	}
	sysctl_head_finish(head);
	return ret;
}

bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct sysctl_header *head,
			 const struct ctl_table *table)
{
	struct dentry *child, *dir = file->f_path.dentry;
	const unsigned int len = static_cast<unsigned int>(strlen(table->procname));
	struct qstr qname = QSTR_INIT(table->procname, len);
	qname.hash = full_name_hash(dir, table->procname, len);

	child = d_lookup(dir, &qname);
	if (!child) {
		DECLARE_WAIT_QUEUE_HEAD(wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			return false;
		if (d_in_lookup(child)) {
			struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
			struct dentry *res = nullptr;
			if (IS_ERR(inode)) {
				d_lookup_done(child);
				dput(child);
				return false;
			}
			d_set_d_op(child, &proc_sys_dentry_operations);
			res = d_splice_alias(inode, child);
			d_lookup_done(child);
			if (unlikely(res)) {
				dput(child);
				if (IS_ERR(res))
					return false;
				child = res;
			}
		}
	}
	struct inode *inode = d_inode(child);
	const u64 ino = inode ? inode->i_ino : 1;
	const unsigned int type = inode ? inode->i_mode >> 12 : DT_UNKNOWN;
	dput(child);
	return dir_emit(ctx, qname.name ? table->procname : "", static_cast<int>(len), ino, type);
}

int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct sysctl_header *head = grab_header(file_inode(file));
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	struct sysctl_dir *ctl_dir = container_of(head, struct sysctl_dir, header);
	if (dir_emit_dots(file, ctx)) {
		s64 pos = 2;
		spin_lock(&sysctl_lock);
		for (struct rb_node *n = rb_first(&ctl_dir->root); n; n = rb_next(n)) {
			struct sysctl_node *node = rb_entry(n, struct sysctl_node, node);
			struct sysctl_header *h = node->header;
			if (!use_table(h))
				continue;
			spin_unlock(&sysctl_lock);
			bool more = true;
			if (pos >= ctx->pos) {
				more = proc_sys_fill_cache(file, ctx, h, node_entry(node));
				if (more)
					ctx->pos = pos + 1;
			}
			pos++;
			spin_lock(&sysctl_lock);
			unuse_table(h);
			if (!more)
				break;
		}
		spin_unlock(&sysctl_lock);
	}
	sysctl_head_finish(head);
	return 0;
}

int proc_sys_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	// A sysctl file is never executable.
	if ((mask & ACC_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	struct sysctl_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	int error;
	if (!table) // /proc/sys itself
		error = (mask & ACC_WRITE) ? -EACCES : 0;
	else
		error = sysctl_perm(table, mask & (ACC_READ | ACC_WRITE | ACC_EXEC));
	sysctl_head_finish(head);
	return error;
}

int proc_sys_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr)
{
	struct inode *inode = d_inode(dentry);
	if (attr->ia_valid & (AC_MODE | AC_UID | AC_GID))
		return -EPERM;
	const int error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(idmap, inode, attr);
	return 0;
}

int proc_sys_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		     unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct sysctl_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	generic_fillattr(idmap, request_mask, inode, stat);
	if (table)
		stat->mode = static_cast<umode_t>((stat->mode & S_IFMT) | table->mode);
	sysctl_head_finish(head);
	return 0;
}

const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read_iter = proc_sys_read,
	.write_iter = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations &proc_sys_dir_iops() { return proc_sys_dir_operations; }
const struct file_operations &proc_sys_dir_fops() { return proc_sys_dir_file_operations; }
const struct inode_operations &proc_sys_file_iops() { return proc_sys_inode_operations; }
const struct file_operations &proc_sys_file_fops() { return proc_sys_file_operations; }

int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & WF_RCU)
		return -ECHILD;
	struct sysctl_header *head = PROC_I(d_inode(dentry))->sysctl;
	return !head || !head->unregistering;
}

int proc_sys_delete(const struct dentry *dentry)
{
	struct sysctl_header *head = PROC_I(d_inode(dentry))->sysctl;
	return head && head->unregistering;
}

const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_delete = proc_sys_delete,
};
} // namespace

void proc_sys_evict_inode(struct inode *inode, struct sysctl_header *head)
{
	spin_lock(&sysctl_lock);
	list_del_init(&PROC_I(inode)->sibling_inodes);
	put_header(head);
	spin_unlock(&sysctl_lock);
}

void proc_sys_init(void)
{
	init_header(&root_dir.header, root_table, 1, nullptr);
	root_dir.root = RB_ROOT;
	struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
	if (proc_sys_root) {
		proc_sys_root->proc_iops = &proc_sys_dir_operations;
		proc_sys_root->proc_dir_ops = &proc_sys_dir_file_operations;
		proc_sys_root->nlink = 0;
	}
}

// Boot arguments.
namespace {
const struct {
	const char *kernel_param;
	const char *sysctl_param;
} sysctl_aliases[] = {
	{"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
	{"hung_task_panic", "kernel.hung_task_panic"},
	{"numa_zonelist_order", "vm.numa_zonelist_order"},
	{"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

const char *sysctl_find_alias(const char *param)
{
	for (const auto &alias : sysctl_aliases)
		if (!strcmp(alias.kernel_param, param))
			return alias.sysctl_param;
	return nullptr;
}

int process_sysctl_arg(char *param, char *val, const char *, void *arg)
{
	struct vfsmount **proc_mnt = static_cast<struct vfsmount **>(arg);
	if (!strncmp(param, "sysctl", sizeof("sysctl") - 1)) {
		param += sizeof("sysctl") - 1;
		if (param[0] != '/' && param[0] != '.')
			return 0;
		param++;
	} else {
		const char *alias = sysctl_find_alias(param);
		if (!alias)
			return 0;
		param = const_cast<char *>(alias);
	}
	if (!val)
		return -EINVAL;
	const size_t len = strlen(val);
	if (len == 0)
		return -EINVAL;

	// A private procfs mount, made once.
	if (!*proc_mnt) {
		struct file_system_type *proc_fs_type = get_fs_type("proc");
		if (!proc_fs_type) {
			pr_err("Failed to find procfs to set sysctl from command line\n");
			return 0;
		}
		*proc_mnt = kern_mount(proc_fs_type);
		put_filesystem(proc_fs_type);
		if (IS_ERR(*proc_mnt)) {
			pr_err("Failed to mount procfs to set sysctl from command line\n");
			*proc_mnt = nullptr;
			return 0;
		}
	}
	const size_t path_len = strlen("sys/") + strlen(param) + 1;
	char *path = static_cast<char *>(kmalloc(path_len, GFP_KERNEL));
	if (!path)
		panic("%s: Failed to allocate path for %s\n", __func__, param);
	snprintf(path, path_len, "sys/%s", param);
	for (char *c = path; *c; c++)
		if (*c == '.')
			*c = '/';

	struct path p;
	int err = vfs_path_lookup((*proc_mnt)->mnt_root, *proc_mnt, path, WF_FOLLOW, &p);
	struct file *file = err ? ERR_PTR<struct file>(err) : dentry_open(&p, O_WRONLY, current_cred());
	if (!err)
		path_put(&p);
	if (IS_ERR(file)) {
		err = static_cast<int>(PTR_ERR(file));
		if (err == -ENOENT)
			pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
		else if (err == -EACCES)
			pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", param, val);
		else
			pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file, param, val);
		kfree(path);
		return 0;
	}
	s64 pos = 0;
	const ssize_t wret = kernel_write(file, val, len, &pos);
	if (wret < 0) {
		if (wret == -EINVAL)
			pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
		else
			pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
			       ERR_PTR<void>(wret), param, val);
	} else if (static_cast<size_t>(wret) != len) {
		pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret,
		       static_cast<int>(len), path, param, val);
	}
	fput(file);
	kfree(path);
	return 0;
}
} // namespace

bool sysctl_is_alias(char *param) { return sysctl_find_alias(param) != nullptr; }

void do_sysctl_args(void)
{
	struct vfsmount *proc_mnt = nullptr;
	char *command_line = kstrdup(get_saved_command_line(), GFP_KERNEL);
	if (!command_line)
		panic("%s: Failed to allocate copy of command line\n", __func__);
	parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt, process_sysctl_arg);
	if (proc_mnt)
		kern_unmount(proc_mnt);
	kfree(command_line);
}
