// sysfs for the host tests of code that makes kobject directories: an
// in-memory tree of directories, links and attribute groups, with look-ups
// by path that read and write files through their kobjects.
#include <kavro/errno.h>
#include <kavro/kobject.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {
enum class entry_kind { dir, link, group };

// One name in the tree. A directory is its kobject; a link points at its
// target's kobject until that directory goes; a group is a kobject's set
// of files.
struct sysfs_entry {
	struct sysfs_entry *next;
	entry_kind kind;
	struct kobject *parent; // the directory it is in; null: the root
	struct kobject *kobj;   // the directory, the link target, the group's owner
	const char *name;       // a link's own copy; a directory's kobject name
	const struct attribute_group *grp;
};

DEFINE_SPINLOCK(tree_lock);
struct sysfs_entry *tree;

// Called with tree_lock held.
struct sysfs_entry *find_name(struct kobject *parent, const char *name, size_t len)
{
	for (struct sysfs_entry *e = tree; e; e = e->next)
		if (e->kind != entry_kind::group && e->parent == parent && !strncmp(e->name, name, len) &&
		    !e->name[len])
			return e;
	return nullptr;
}

struct sysfs_entry *find_dir(struct kobject *kobj)
{
	for (struct sysfs_entry *e = tree; e; e = e->next)
		if (e->kind == entry_kind::dir && e->kobj == kobj)
			return e;
	return nullptr;
}

void add_entry(struct sysfs_entry *e)
{
	struct sysfs_entry **at = &tree;
	while (*at)
		at = &(*at)->next;
	e->next = nullptr;
	*at = e;
}

void free_entries(struct sysfs_entry *list)
{
	while (list) {
		struct sysfs_entry *e = list;
		list = e->next;
		if (e->kind == entry_kind::link)
			kfree(e->name);
		kfree(e);
	}
}

// Follows path to a directory (links followed): with last, to the one
// holding its last component, which *last then points at. False when
// some directory on the way is missing. Called with tree_lock held.
bool walk(const char *path, struct kobject **dir, const char **last)
{
	*dir = nullptr;
	if (strncmp(path, "/sys/", 5))
		return false;
	const char *p = path + 5;
	for (;;) {
		const char *slash = strchr(p, '/');
		const size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
		if (!slash && last) {
			*last = p;
			return true;
		}
		const struct sysfs_entry *e = find_name(*dir, p, len);
		if (e)
			*dir = e->kobj;
		else if (!*dir && len == strlen(kernel_kobj->name) && !strncmp(p, kernel_kobj->name, len))
			*dir = kernel_kobj; // /sys/kernel is there from the start
		else
			*dir = nullptr;
		if (!*dir)
			return false;
		if (!slash)
			return true;
		p = slash + 1;
	}
}

// The file name of dir, or null. Called with tree_lock held.
struct attribute *find_attr(struct kobject *dir, const char *name)
{
	for (struct sysfs_entry *e = tree; e; e = e->next) {
		if (e->kind != entry_kind::group || e->kobj != dir)
			continue;
		for (struct attribute **a = e->grp->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return *a;
	}
	return nullptr;
}

// The file at path with a reference on its kobject, or null.
struct kobject *get_file(const char *path, struct attribute **attr)
{
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	const char *name;
	struct kobject *dir;
	*attr = walk(path, &dir, &name) && dir ? find_attr(dir, name) : nullptr;
	if (*attr)
		kobject_get(dir);
	spin_unlock_irqrestore(&tree_lock, flags);
	return *attr ? dir : nullptr;
}
} // namespace

// the directory is an entry of the in-memory tree.
__weak int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	auto *e = static_cast<struct sysfs_entry *>(kzalloc(sizeof(struct sysfs_entry), GFP_KERNEL));
	if (!e)
		return -ENOMEM;
	e->kind = entry_kind::dir;
	e->parent = kobj->parent;
	e->kobj = kobj;
	e->name = kobj->name;
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	const bool taken = find_name(e->parent, e->name, strlen(e->name));
	if (!taken)
		add_entry(e);
	spin_unlock_irqrestore(&tree_lock, flags);
	if (taken) {
		kfree(e);
		return -EEXIST;
	}
	return 0;
}

// drops the directory with its entries; links to it dangle.
__weak void sysfs_remove_dir(struct kobject *kobj)
{
	struct sysfs_entry *gone = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	for (struct sysfs_entry **at = &tree; *at;) {
		struct sysfs_entry *e = *at;
		if ((e->kind == entry_kind::dir && e->kobj == kobj) || (e->kind == entry_kind::group && e->kobj == kobj) ||
		    e->parent == kobj) {
			*at = e->next;
			e->next = gone;
			gone = e;
			continue;
		}
		if (e->kind == entry_kind::link && e->kobj == kobj)
			e->kobj = nullptr;
		at = &e->next;
	}
	spin_unlock_irqrestore(&tree_lock, flags);
	free_entries(gone);
}

// the group is recorded with its kobject's directory.
__weak int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	auto *e = static_cast<struct sysfs_entry *>(kzalloc(sizeof(struct sysfs_entry), GFP_KERNEL));
	if (!e)
		return -ENOMEM;
	e->kind = entry_kind::group;
	e->kobj = kobj;
	e->grp = grp;
	int err = 0;
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	if (!find_dir(kobj))
		err = -EINVAL;
	for (struct sysfs_entry *g = tree; g && !err; g = g->next)
		if (g->kind == entry_kind::group && g->kobj == kobj && g->grp == grp)
			err = -EEXIST;
	if (!err)
		add_entry(e);
	spin_unlock_irqrestore(&tree_lock, flags);
	if (err)
		kfree(e);
	return err;
}

// the link is an entry of the in-memory tree.
__weak int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	auto *e = static_cast<struct sysfs_entry *>(kzalloc(sizeof(struct sysfs_entry), GFP_KERNEL));
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!e || !copy) {
		kfree(e);
		kfree(copy);
		return -ENOMEM;
	}
	e->kind = entry_kind::link;
	e->parent = kobj;
	e->kobj = target;
	e->name = copy;
	int err = 0;
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	if (!find_dir(target))
		err = -ENOENT;
	else if (find_name(kobj, name, strlen(name)))
		err = -EEXIST;
	else
		add_entry(e);
	spin_unlock_irqrestore(&tree_lock, flags);
	if (err)
		free_entries(e);
	return err;
}

// drops the link entry of that name.
__weak void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct sysfs_entry *gone = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	for (struct sysfs_entry **at = &tree; *at; at = &(*at)->next) {
		struct sysfs_entry *e = *at;
		if (e->kind == entry_kind::link && e->parent == kobj && !strcmp(e->name, name)) {
			*at = e->next;
			e->next = nullptr;
			gone = e;
			break;
		}
	}
	spin_unlock_irqrestore(&tree_lock, flags);
	free_entries(gone);
}

struct kobject *sysfs_tree_get(const char *path)
{
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	struct kobject *dir;
	if (walk(path, &dir, nullptr))
		kobject_get(dir);
	spin_unlock_irqrestore(&tree_lock, flags);
	return dir;
}

int sysfs_tree_readlink(const char *path, char *buf, size_t len)
{
	int ret = -ENOENT;
	unsigned long flags;
	spin_lock_irqsave(&tree_lock, flags);
	const char *name;
	struct kobject *dir;
	const struct sysfs_entry *e = walk(path, &dir, &name) ? find_name(dir, name, strlen(name)) : nullptr;
	if (e && e->kind == entry_kind::dir)
		ret = -EINVAL;
	else if (e && e->kobj && len) {
		strscpy(buf, e->kobj->name, len);
		ret = static_cast<int>(strlen(buf));
	}
	spin_unlock_irqrestore(&tree_lock, flags);
	return ret;
}

namespace {
// Runs an attribute's show (text null) or store (text given) on a page
// buffer, as a file read or write would; the text shown is copied to buf.
ssize_t attr_io(const char *path, char *buf, size_t len, const char *text)
{
	struct attribute *attr;
	struct kobject *kobj = get_file(path, &attr);
	if (!kobj)
		return -ENOENT;
	const struct sysfs_ops *ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	char *page = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	ssize_t ret;
	if (!ops || (text ? !ops->store : !ops->show))
		ret = -EIO;
	else if (!page)
		ret = -ENOMEM;
	else if (text) {
		if (len > 4095)
			len = 4095;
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
	kfree(page);
	kobject_put(kobj);
	return ret;
}
} // namespace

ssize_t sysfs_tree_read(const char *path, char *buf, size_t len) { return attr_io(path, buf, len, nullptr); }

ssize_t sysfs_tree_write(const char *path, const char *text, size_t len) { return attr_io(path, nullptr, len, text); }

// Formats into a page, as the attribute files do.
__weak ssize_t sysfs_emit(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int len = vscnprintf(buf, 4096, fmt, args);
	va_end(args);
	return len;
}
