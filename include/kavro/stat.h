// File attributes as the stat family reports them.
#pragma once

#include <kavro/fs.h>

// Result and request mask bits.
constexpr u32 SXM_TYPE = 0x1;
constexpr u32 SXM_MODE = 0x2;
constexpr u32 SXM_NLINK = 0x4;
constexpr u32 SXM_UID = 0x8;
constexpr u32 SXM_GID = 0x10;
constexpr u32 SXM_ATIME = 0x20;
constexpr u32 SXM_MTIME = 0x40;
constexpr u32 SXM_CTIME = 0x80;
constexpr u32 SXM_INO = 0x100;
constexpr u32 SXM_SIZE = 0x200;
constexpr u32 SXM_BLOCKS = 0x400;
constexpr u32 SXM_BASIC_STATS = 0x7ff;
constexpr u32 SXM_BTIME = 0x800;
constexpr u32 SXM_MNT_ID = 0x1000;
constexpr u32 SXM_DIOALIGN = 0x2000;
constexpr u32 SXM_MNT_ID_UNIQUE = 0x4000;
constexpr u32 SXM_SUBVOL = 0x8000;
constexpr u32 SXM_WRITE_ATOMIC = 0x10000;
constexpr u32 SXM_CHANGE_COOKIE = 0x40000000;
constexpr u32 SXM_RESERVED = 0x80000000;

// Attribute bits.
constexpr u64 SXA_IMMUTABLE = 0x10;
constexpr u64 SXA_APPEND = 0x20;
constexpr u64 SXA_AUTOMOUNT = 0x1000;
constexpr u64 SXA_MOUNT_ROOT = 0x2000;
constexpr u64 SXA_DAX = 0x200000;
constexpr u64 SXA_WRITE_ATOMIC = 0x400000;
constexpr u64 SXA_CHANGE_MONOTONIC = 1ULL << 63;

// AT flags of the stat family.
constexpr unsigned int AT_NO_MOUNT_TRIGGER = 0x800;
constexpr unsigned int SX_FORCE_SYNC = 0x2000;
constexpr unsigned int SX_DONT_SYNC = 0x4000;
constexpr unsigned int SX_SYNC_TYPE = SX_FORCE_SYNC | SX_DONT_SYNC;

struct kstat {
	u32 result_mask;
	umode_t mode;
	unsigned int nlink;
	u32 blksize;
	u64 attributes;
	u64 attributes_mask;
	u64 ino;
	kdev_t dev;
	kdev_t rdev;
	kuid_t uid;
	kgid_t gid;
	s64 size;
	struct timespec64 atime, mtime, ctime, btime;
	u64 blocks;
	u64 mnt_id;
	u32 dio_mem_align, dio_offset_align;
	u64 change_cookie;
	u64 subvol;
	u32 atomic_write_unit_min, atomic_write_unit_max, atomic_write_segments_max;
};

void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct kstat *stat);
void generic_fill_statx_attr(struct inode *inode, struct kstat *stat);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_fstat(int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flags);
struct pathname_buffer;
int vfs_statx(int dfd, struct pathname_buffer *filename, int flags, struct kstat *stat, u32 request_mask);

// Time-stamp changes: a nanoseconds field may also hold UTIME_NOW or UTIME_OMIT.
constexpr long UTIME_NOW = (1L << 30) - 1;
constexpr long UTIME_OMIT = (1L << 30) - 2;
// Sets access and modification times (times[0], times[1]), or both to now
// when times is null.
int vfs_utimes(const struct path *path, struct timespec64 *times);
// By name from dfd, or (name null, dfd not AT_FDCWD) on the descriptor dfd.
long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags);
