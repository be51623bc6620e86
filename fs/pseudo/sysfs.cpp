// sysfs: kobjects as directories of one kernfs tree, their attributes as
// files read and written through the kobject type's show and store, links
// between them, and the "sysfs" file system that mounts the tree.
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/kernfs.h>
#include <kavro/kobject.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>
#include <x86/page.h>

namespace {
struct kernfs_node *sysfs_root_kn;
struct kernfs_root *sysfs_root;

// Guards reading a kobject's directory as a link target against its removal.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

constexpr unsigned long SYSFS_MAGIC = 0x62656572;
// An attribute served without seq_file, from a buffer made at open.
constexpr umode_t SYSFS_PREALLOC = 010000;

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (buf)
		kernfs_path_from_node(parent, nullptr, buf, PAGE_SIZE);
	pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
	dump_stack();
	kfree(buf);
}

struct kobject *of_kobj(struct kernfs_open_file *of) { return static_cast<struct kobject *>(of->kn->parent->priv); }
const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = static_cast<struct kobject *>(kn->parent->priv);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	struct kobject *kobj = of_kobj(of);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	if (WARN_ON_ONCE(!ops->show))
		return -EINVAL;
	// Each read shows one whole value: ask for a page of room.
	char *buf;
	const size_t room = seq_get_buf(sf, &buf);
	if (room < PAGE_SIZE) {
		seq_commit(sf, -1);
		return 0;
	}
	memset(buf, 0, PAGE_SIZE);
	ssize_t count = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
	if (count < 0)
		return static_cast<int>(count);
	if (count >= static_cast<ssize_t>(PAGE_SIZE)) {
		printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
		count = PAGE_SIZE - 1;
	}
	seq_commit(sf, static_cast<int>(count));
	return 0;
}

ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, s64 pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(of_kobj(of), static_cast<struct attribute *>(of->kn->priv), buf);
	if (len < 0)
		return len;
	if (len >= static_cast<ssize_t>(PAGE_SIZE)) {
		printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
		len = PAGE_SIZE - 1;
	}
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, static_cast<size_t>(len));
	}
	return len < static_cast<ssize_t>(count) ? len : static_cast<ssize_t>(count);
}

ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, s64)
{
	if (!count)
		return 0;
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	return ops->store(of_kobj(of), static_cast<struct attribute *>(of->kn->priv), buf, count);
}

const struct kernfs_file_operations sysfs_file_kfops_empty = {};
const struct kernfs_file_operations sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
const struct kernfs_file_operations sysfs_file_kfops_wo = {.write = sysfs_kf_write};
const struct kernfs_file_operations sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
const struct kernfs_file_operations sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
const struct kernfs_file_operations sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
const struct kernfs_file_operations sysfs_prealloc_kfops_rw = {
	.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode, kuid_t uid,
			   kgid_t gid, const void *ns)
{
	struct kobject *kobj = static_cast<struct kobject *>(parent->priv);
	const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
		return -EINVAL;
	const struct kernfs_file_operations *ops;
	if (mode & SYSFS_PREALLOC) {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_prealloc_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	} else {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_file_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_file_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_file_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	}
	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, PAGE_SIZE, ops,
						      const_cast<struct attribute *>(attr), ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

// Binary reads: shortened at the file's size when it has one.
ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, s64 pos)
{
	const auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	const s64 size = static_cast<s64>(of->kn->attr.size);
	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + static_cast<s64>(count) > size)
			count = static_cast<size_t>(size - pos);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, of_kobj(of), battr, buf, pos, count);
}

const struct kernfs_file_operations sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};

void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	for (struct attribute *const *attr = grp->attrs; *attr; attr++)
		kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
}

int sysfs_init_fs_context_impl(struct fs_context *fc);
} // namespace

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	if (WARN_ON(!kobj))
		return -EINVAL;
	struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
	if (!parent)
		return -ENOENT;
	struct kernfs_node *kn =
		kernfs_create_dir_ns(parent, kobject_name(kobj), S_IFDIR | 0755, GLOBAL_ROOT_UID, kgid_t{0}, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return static_cast<int>(PTR_ERR(kn));
	}
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	spin_lock(&sysfs_symlink_target_lock);
	struct kernfs_node *kn = kobj->sd;
	kobj->sd = nullptr;
	spin_unlock(&sysfs_symlink_target_lock);
	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, GLOBAL_ROOT_UID, kgid_t{0}, ns);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	struct kernfs_node *kn = __kernfs_create_file(kobj->sd, attr->attr.name, attr->attr.mode & 0777,
						      GLOBAL_ROOT_UID, kgid_t{0}, attr->size, &sysfs_bin_kfops_ro,
						      const_cast<struct bin_attribute *>(attr), nullptr, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(kobj->sd, attr->attr.name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->attr.name, nullptr);
}

ssize_t sysfs_bin_attr_simple_read(struct file *, struct kobject *, const struct bin_attribute *attr, char *buf,
				   s64 off, size_t count)
{
	memcpy(buf, static_cast<const char *>(attr->priv) + off, count);
	return static_cast<ssize_t>(count);
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (WARN_ON(!kobj || !kobj->sd))
		return -EINVAL;
	if (!grp->attrs)
		return 0;
	struct kernfs_node *kn = kobj->sd;
	kernfs_get(kn);
	int error = 0;
	for (struct attribute *const *attr = grp->attrs; *attr && !error; attr++) {
		umode_t mode = (*attr)->mode;
		if (mode & ~(SYSFS_PREALLOC | 0664)) {
			WARN(1, "Attribute %s: Invalid permissions 0%o\n", (*attr)->name, mode);
			mode &= SYSFS_PREALLOC | 0664;
		}
		error = sysfs_add_file_mode_ns(kn, *attr, mode, GLOBAL_ROOT_UID, kgid_t{0}, nullptr);
	}
	if (error)
		remove_files(kn, grp);
	kernfs_put(kn);
	return error;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (kobj->sd && grp->attrs)
		remove_files(kobj->sd, grp);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	spin_lock(&sysfs_symlink_target_lock);
	struct kernfs_node *target_kn = target->sd;
	if (target_kn)
		kernfs_get(target_kn);
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target_kn)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_create_link(parent, name, target_kn);
	kernfs_put(target_kn);
	if (!IS_ERR(kn))
		return 0;
	if (PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return static_cast<int>(PTR_ERR(kn));
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	if (!parent)
		return;
	// Only a link goes: a directory or file of that name is not this
	// caller's to remove.
	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, name, nullptr);
	if (kn && kernfs_type(kn) == KERNFS_LINK)
		kernfs_remove(kn);
	kernfs_put(kn);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *parent = parent_kobj->sd;
	struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

ssize_t sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf || reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	const int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

ssize_t sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1) || at < 0 || at >= static_cast<int>(PAGE_SIZE),
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	const int len = vscnprintf(buf + at, PAGE_SIZE - static_cast<size_t>(at), fmt, args);
	va_end(args);
	return len;
}

// Lookups by path, for tests: links on the way are followed.
namespace {
struct kernfs_node *sysfs_walk(const char *path, bool follow_last)
{
	if (strncmp(path, "/sys/", 5) || !sysfs_root_kn)
		return nullptr;
	char *copy = kstrdup(path + 5, GFP_KERNEL);
	if (!copy)
		return nullptr;
	struct kernfs_node *kn = sysfs_root_kn;
	kernfs_get(kn);
	char *p = copy, *name;
	while (kn && (name = strsep(&p, "/"))) {
		if (!*name)
			continue;
		struct kernfs_node *next =
			kernfs_type(kn) == KERNFS_DIR ? kernfs_find_and_get_ns(kn, name, nullptr) : nullptr;
		kernfs_put(kn);
		kn = next;
		if (kn && kernfs_type(kn) == KERNFS_LINK && (p || follow_last)) {
			struct kernfs_node *target = kn->symlink.target_kn;
			kernfs_get(target);
			kernfs_put(kn);
			kn = target;
		}
	}
	kfree(copy);
	return kn;
}

ssize_t attr_io(const char *path, char *buf, size_t len, const char *text)
{
	struct kernfs_node *kn = sysfs_walk(path, true);
	if (!kn || kernfs_type(kn) != KERNFS_FILE) {
		kernfs_put(kn);
		return -ENOENT;
	}
	struct kobject *kobj = static_cast<struct kobject *>(kn->parent->priv);
	struct attribute *attr = static_cast<struct attribute *>(kn->priv);
	const struct sysfs_ops *ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	ssize_t ret;
	if (!kernfs_get_active(kn))
		ret = -ENODEV;
	else {
		if (!ops || (text ? !ops->store : !ops->show))
			ret = -EIO;
		else if (!page)
			ret = -ENOMEM;
		else if (text) {
			if (len > PAGE_SIZE - 1)
				len = PAGE_SIZE - 1;
			memcpy(page, text, len);
			ret = ops->store(kobj, attr, page, len);
		} else {
			ret = ops->show(kobj, attr, page);
			if (ret >= 0 && len) {
				const size_t n = static_cast<size_t>(ret) < len - 1 ? static_cast<size_t>(ret) : len - 1;
				memcpy(buf, page, n);
				buf[n] = '\0';
			}
		}
		kernfs_put_active(kn);
	}
	kfree(page);
	kernfs_put(kn);
	return ret;
}
} // namespace

struct kobject *sysfs_tree_get(const char *path)
{
	struct kernfs_node *kn = sysfs_walk(path, true);
	struct kobject *kobj = nullptr;
	if (kn && kernfs_type(kn) == KERNFS_DIR && kn->priv)
		kobj = kobject_get(static_cast<struct kobject *>(kn->priv));
	kernfs_put(kn);
	return kobj;
}

int sysfs_tree_readlink(const char *path, char *buf, size_t len)
{
	struct kernfs_node *kn = sysfs_walk(path, false);
	int ret = -ENOENT;
	if (kn && kernfs_type(kn) != KERNFS_LINK)
		ret = -EINVAL;
	else if (kn && len) {
		strscpy(buf, kn->symlink.target_kn->name, len);
		ret = static_cast<int>(strlen(buf));
	}
	kernfs_put(kn);
	return ret;
}

ssize_t sysfs_tree_read(const char *path, char *buf, size_t len) { return attr_io(path, buf, len, nullptr); }

ssize_t sysfs_tree_write(const char *path, const char *text, size_t len) { return attr_io(path, nullptr, len, text); }

// The file system.
namespace {
int sysfs_get_tree(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	const int ret = kernfs_get_tree(fc);
	if (ret)
		return ret;
	if (kfc->new_sb_created)
		fc->root->d_sb->s_iflags |= 0x10; // visible to user namespaces
	return 0;
}

void sysfs_fs_context_free(struct fs_context *fc)
{
	kernfs_free_fs_context(fc);
	kfree(fc->fs_private);
}

const struct fs_context_operations sysfs_fs_context_ops = {
	.free = sysfs_fs_context_free,
	.get_tree = sysfs_get_tree,
};

int sysfs_init_fs_context_impl(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(kzalloc(sizeof(struct kernfs_fs_context), GFP_KERNEL));
	if (!kfc)
		return -ENOMEM;
	kfc->root = sysfs_root;
	kfc->magic = SYSFS_MAGIC;
	fc->fs_private = kfc;
	fc->ops = &sysfs_fs_context_ops;
	fc->global = true;
	return 0;
}

void sysfs_kill_sb(struct super_block *sb) { kernfs_kill_sb(sb); }

struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FSTF_USERNS_MOUNT,
	.init_fs_context = sysfs_init_fs_context_impl,
	.kill_sb = sysfs_kill_sb,
};
} // namespace

int sysfs_init(void)
{
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return static_cast<int>(PTR_ERR(sysfs_root));
	sysfs_root_kn = kernfs_root_to_node(sysfs_root);
	const int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		sysfs_root_kn = nullptr;
		return err;
	}
	// /sys/kernel and /sys/firmware are there from the start.
	const int kerr = sysfs_create_dir_ns(kernel_kobj, nullptr);
	return kerr ? kerr : sysfs_create_dir_ns(firmware_kobj, nullptr);
}
