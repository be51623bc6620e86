// Mount contexts: made for a file-system type, fed parameters, asked for a
// tree, freed.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/slab.h>
#include <kavro/string.h>

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags)
{
	struct fs_context *fc = static_cast<struct fs_context *>(kzalloc(sizeof(*fc), GFP_KERNEL));
	if (!fc)
		return ERR_PTR<struct fs_context>(-ENOMEM);
	fc->purpose = FS_CONTEXT_FOR_MOUNT;
	fc->sb_flags = sb_flags;
	fc->fs_type = fs_type;
	fc->global = true;
	mutex_init(&fc->uapi_mutex);
	if (!fs_type->init_fs_context) {
		kfree(fc);
		return ERR_PTR<struct fs_context>(-ENODEV);
	}
	int ret = fs_type->init_fs_context(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return ERR_PTR<struct fs_context>(ret);
	}
	return fc;
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags, unsigned int sb_flags_mask)
{
	struct super_block *sb = dentry->d_sb;
	struct fs_context *fc = static_cast<struct fs_context *>(kzalloc(sizeof(*fc), GFP_KERNEL));
	if (!fc)
		return ERR_PTR<struct fs_context>(-ENOMEM);
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->fs_type = sb->s_type;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	fc->global = true;
	mutex_init(&fc->uapi_mutex);
	atomic_inc(&sb->s_active);
	fc->root = dget(dentry);
	int ret = fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context(fc) : 0;
	if (ret < 0) {
		put_fs_context(fc);
		return ERR_PTR<struct fs_context>(ret);
	}
	return fc;
}

void put_fs_context(struct fs_context *fc)
{
	if (fc->root) {
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->ops && fc->ops->free)
		fc->ops->free(fc);
	kfree(fc->source);
	kfree(fc);
}

int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (!param->string)
		return -EINVAL;
	if (fc->source)
		return -EINVAL;
	fc->source = kstrndup(param->string, param->size, GFP_KERNEL);
	return fc->source ? 0 : -ENOMEM;
}

int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	if (!param->key)
		return -EINVAL;
	// The read-only flag is the super block's, whatever the file system.
	if (!param->string && (!strcmp(param->key, "ro") || !strcmp(param->key, "rw"))) {
		if (param->key[1] == 'o')
			fc->sb_flags |= SBF_RDONLY;
		else
			fc->sb_flags &= ~SBF_RDONLY;
		fc->sb_flags_mask |= SBF_RDONLY;
		return 0;
	}
	int ret = -ENOPARAM;
	if (fc->ops && fc->ops->parse_param) {
		ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	return -EINVAL;
}

int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size)
{
	struct fs_parameter param = {key, value, v_size};
	return vfs_parse_fs_param(fc, &param);
}

int generic_parse_monolithic(struct fs_context *fc, void *data)
{
	char *options = static_cast<char *>(data);
	while (options && *options) {
		char *key = options;
		char *comma = strchr(options, ',');
		if (comma)
			*comma = 0;
		options = comma ? comma + 1 : nullptr;
		if (!*key)
			continue;
		char *value = strchr(key, '=');
		size_t v_len = 0;
		if (value) {
			*value++ = 0;
			v_len = strlen(value);
		}
		int ret = vfs_parse_fs_string(fc, key, value, v_len);
		if (ret < 0)
			return ret;
	}
	return 0;
}
