// The debugfs entries that start-up code makes before debugfs exists, kept
// in a small table so that they can be found by path and their operations
// called.
#include <kavro/compiler.h>
#include <kavro/debugfs.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/string.h>

namespace {
constexpr unsigned int MAX_ENTRIES = 64;
constexpr umode_t DIR_MODE = 0040000 | 0755;

DEFINE_MUTEX(debugfs_table_lock);
// The root is its own parent.
struct debugfs_standin_entry debugfs_root = {{.d_parent = &debugfs_root.dentry, .d_name = {0, 0, nullptr}}, "", DIR_MODE, nullptr, nullptr};
struct debugfs_standin_entry debugfs_table[MAX_ENTRIES];
unsigned int debugfs_entries;

struct debugfs_standin_entry *entry_of(struct dentry *dentry)
{
	return reinterpret_cast<struct debugfs_standin_entry *>(dentry);
}

// The entry name under parent, or null; the table lock is held.
struct debugfs_standin_entry *find_child(const struct dentry *parent, const char *name, size_t len)
{
	for (unsigned int i = 0; i < debugfs_entries; i++) {
		struct debugfs_standin_entry *e = &debugfs_table[i];
		if (e->dentry.d_parent == parent && e->dentry.d_name.len == len && !memcmp(e->name, name, len))
			return e;
	}
	return nullptr;
}

struct dentry *create_entry(const char *name, umode_t mode, struct dentry *parent, void *data,
			    const struct file_operations *fops)
{
	if (IS_ERR(parent))
		return parent;
	if (!parent)
		parent = &debugfs_root.dentry;
	const size_t len = strlen(name);
	if (!len || len >= sizeof(debugfs_root.name) || strchr(name, '/'))
		return ERR_PTR<struct dentry>(-EINVAL);
	mutex_lock(&debugfs_table_lock);
	struct dentry *ret;
	if (parent != &debugfs_root.dentry && entry_of(parent)->fops)
		ret = ERR_PTR<struct dentry>(-ENOTDIR);
	else if (find_child(parent, name, len))
		ret = ERR_PTR<struct dentry>(-EEXIST);
	else if (debugfs_entries == MAX_ENTRIES)
		ret = ERR_PTR<struct dentry>(-ENOMEM);
	else {
		struct debugfs_standin_entry *e = &debugfs_table[debugfs_entries++];
		memcpy(e->name, name, len + 1);
		e->dentry.d_parent = parent;
		e->dentry.d_name = {0, static_cast<u32>(len), reinterpret_cast<const unsigned char *>(e->name)};
		e->mode = mode;
		e->data = data;
		e->fops = fops;
		ret = &e->dentry;
	}
	mutex_unlock(&debugfs_table_lock);
	return ret;
}
} // namespace

// Stand-in until debugfs exists: the directory is an entry of the table.
__weak struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return create_entry(name, DIR_MODE, parent, nullptr, nullptr);
}

// Stand-in until debugfs exists: the file is an entry of the table, found by debugfs_standin_lookup.
__weak struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
					  const struct file_operations *fops)
{
	return create_entry(name, mode, parent, data, fops);
}

const struct debugfs_standin_entry *debugfs_standin_lookup(const char *path)
{
	struct debugfs_standin_entry *e = &debugfs_root;
	mutex_lock(&debugfs_table_lock);
	while (e && *path) {
		const char *slash = strchr(path, '/');
		const size_t len = slash ? static_cast<size_t>(slash - path) : strlen(path);
		e = find_child(&e->dentry, path, len);
		path += slash ? len + 1 : len;
	}
	mutex_unlock(&debugfs_table_lock);
	return e;
}
