// Directory listings: the iteration context a file system fills.
#pragma once

#include <kavro/fs.h>

// Entry types of directory records.
constexpr unsigned char DT_UNKNOWN = 0;
constexpr unsigned char DT_FIFO = 1;
constexpr unsigned char DT_CHR = 2;
constexpr unsigned char DT_DIR = 4;
constexpr unsigned char DT_BLK = 6;
constexpr unsigned char DT_REG = 8;
constexpr unsigned char DT_LNK = 10;
constexpr unsigned char DT_SOCK = 12;
inline unsigned char fs_umode_to_dtype(umode_t mode) { return static_cast<unsigned char>((mode & S_IFMT) >> 12); }

struct dir_context;
// Takes one entry: true to go on, false to stop.
using filldir_t = bool (*)(struct dir_context *ctx, const char *name, int namlen, s64 offset, u64 ino,
			   unsigned int d_type);
struct dir_context {
	filldir_t actor;
	s64 pos;
};

inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}

// Emits "." (position 0) and ".." (position 1) as far as the position has
// not passed them; false when the caller's buffer filled up.
inline bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, file->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}
int iterate_dir(struct file *file, struct dir_context *ctx);
int verify_dirent_name(const char *name, int len);
// The library's listing of a directory of pinned dentries, and its seek.
int dcache_readdir(struct file *file, struct dir_context *ctx);
s64 dcache_dir_lseek(struct file *file, s64 offset, int whence);
