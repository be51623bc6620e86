// Mount contexts: made for a file-system type, fed parameters, asked for a
// tree, freed.
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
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
	fc->log.prefix = fs_type->name;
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
	fc->log.prefix = fc->fs_type->name;
	atomic_inc(&sb->s_active);
	fc->root = dget(dentry);
	int ret = fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context(fc) : 0;
	if (ret < 0) {
		put_fs_context(fc);
		return ERR_PTR<struct fs_context>(ret);
	}
	return fc;
}

namespace {
// Drops one user of the log; the last frees the messages left in it.
void put_fc_log(struct fc_log *log)
{
	if (!log || !refcount_dec_and_test(&log->usage))
		return;
	for (unsigned int i = 0; i < FC_LOG_SLOTS; i++)
		if (log->need_free & (1U << i))
			kfree(log->buffer[i]);
	kfree(log);
}
} // namespace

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
	put_fc_log(fc->log.log);
	kfree(fc->source);
	kfree(fc);
}

int fc_log_alloc(struct fs_context *fc)
{
	auto *log = static_cast<struct fc_log *>(kzalloc(sizeof(struct fc_log), GFP_KERNEL));
	if (!log)
		return -ENOMEM;
	refcount_set(&log->usage, 1);
	log->owner = fc->fs_type->owner;
	fc->log.log = log;
	fc->log_noprefix.log = log;
	return 0;
}

void logfc(struct p_log *log, char level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct fc_log *l = log ? log->log : nullptr;
	const char *prefix = log ? log->prefix : nullptr;
	char *msg = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!l) {
		const char *text = msg ? msg : "(message lost)";
		if (level == 'w')
			pr_warn("%s%s%s\n", prefix ? prefix : "", prefix ? ": " : "", text);
		else if (level == 'e')
			pr_err("%s%s%s\n", prefix ? prefix : "", prefix ? ": " : "", text);
		else
			pr_notice("%s%s%s\n", prefix ? prefix : "", prefix ? ": " : "", text);
		kfree(msg);
		return;
	}
	char *line = msg ? kasprintf(GFP_KERNEL, "%c %s%s%s\n", level, prefix ? prefix : "", prefix ? ": " : "", msg)
			 : nullptr;
	kfree(msg);
	const unsigned int index = l->head & (FC_LOG_SLOTS - 1);
	if (static_cast<u8>(l->head - l->tail) == FC_LOG_SLOTS) {
		// Full: the oldest message makes room.
		const unsigned int oldest = l->tail & (FC_LOG_SLOTS - 1);
		if (l->need_free & (1U << oldest))
			kfree(l->buffer[oldest]);
		l->buffer[oldest] = nullptr;
		l->need_free &= static_cast<u8>(~(1U << oldest));
		l->tail++;
	}
	if (line) {
		l->buffer[index] = line;
		l->need_free |= static_cast<u8>(1U << index);
	} else {
		l->buffer[index] = const_cast<char *>("OOM: Can't store error string");
		l->need_free &= static_cast<u8>(~(1U << index));
	}
	l->head++;
}

const char *fc_log_take(struct fc_log *log, size_t size, bool *must_free)
{
	if (log->head == log->tail)
		return ERR_PTR<const char>(-ENODATA);
	const unsigned int index = log->tail & (FC_LOG_SLOTS - 1);
	const char *text = log->buffer[index];
	if (strlen(text) > size)
		return ERR_PTR<const char>(-EMSGSIZE);
	*must_free = log->need_free & (1U << index);
	log->buffer[index] = nullptr;
	log->need_free &= static_cast<u8>(~(1U << index));
	log->tail++;
	return text;
}

int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (!param->string)
		return invalfc(fc, "Non-string source");
	if (fc->source)
		return invalfc(fc, "Multiple sources");
	fc->source = kstrndup(param->string, param->size, GFP_KERNEL);
	return fc->source ? 0 : -ENOMEM;
}

int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	if (!param->key)
		return invalfc(fc, "Unnamed parameter\n");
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
	return invalfc(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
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
