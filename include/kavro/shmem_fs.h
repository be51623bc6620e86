// tmpfs: files whose data lives only in the page cache (and never leaves
// it: there is no swap), the unnamed files behind shared anonymous
// memory and memory files, and the internal mount they live on.
#pragma once

#include <kavro/fs.h>
#include <kavro/percpu_counter.h>
#include <kavro/spinlock.h>
#include <kavro/time64.h>
#include <kavro/types.h>
#include <kavro/xattr.h>

struct address_space;
struct file;
struct folio;
struct fs_context;
struct vfsmount;
struct vm_area_struct;
struct vm_fault_ctx;

// One tmpfs inode: the tmpfs part, then the VFS inode.
struct shmem_inode_info {
	spinlock_word info_lock;       // guards allocated_pages and swapped_pages
	u32 seals;                     // F_SEAL_* bits
	u32 info_flags;                // VM_NORESERVE, VM_LOCKED
	u32 allocated_pages;           // data pages charged to the file
	u32 swapped_pages;             // of those, held as swap entries (never here)
	unsigned long falloc_end;      // highest end page of any fallocate
	u32 attr_flags;                // file attribute flags
	struct timespec64 creation_time;
	void *falloc;                  // a running fallocate's progress
	struct simple_xattrs xattrs;   // extended attributes
	struct inode vfs_inode;
};

inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}

// One tmpfs instance.
struct shmem_sb_info {
	unsigned long max_blocks;      // page limit; 0: none
	struct percpu_counter used_blocks;
	unsigned long max_inodes;      // inode limit; 0: none
	unsigned long free_ispace;     // bytes of inode space left (1024 per inode)
	spinlock_word stat_lock;       // guards the inode space, next_ino, remounts
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	bool noswap;
	bool internal;                 // the kernel's own mount
	unsigned long next_ino;
};

inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return static_cast<struct shmem_sb_info *>(sb->s_fs_info);
}

// File seals.
enum : u32 {
	F_SEAL_SEAL = 0x01,
	F_SEAL_SHRINK = 0x02,
	F_SEAL_GROW = 0x04,
	F_SEAL_WRITE = 0x08,
	F_SEAL_FUTURE_WRITE = 0x10,
	F_SEAL_EXEC = 0x20,
	F_ALL_SEALS = 0x3f,
};

constexpr unsigned long TMPFS_MAGIC = 0x01021994;
constexpr s64 SHMEM_MAX_BYTES = 0xFFFFFFFF000LL; // 2^32 - 1 pages
constexpr unsigned int BOGO_DIRENT_SIZE = 20;
constexpr unsigned long BOGO_INODE_SIZE = 1024;

// Modes of shmem_get_folio_gfp.
enum sgp_type : int { SGP_READ = 0, SGP_NOALLOC = 1, SGP_CACHE = 2, SGP_WRITE = 3, SGP_FALLOC = 4 };

void shmem_init(void);
int shmem_init_fs_context(struct fs_context *fc);
extern struct vfsmount *shm_mnt;
// The folio at index, locked and referenced (or null for a hole read in
// SGP_READ): 0 or an error.
int shmem_get_folio_gfp(struct inode *inode, unsigned long index, struct folio **foliop, enum sgp_type sgp,
			gfp_t gfp, struct vm_fault_ctx *vmf);
int shmem_get_folio(struct inode *inode, unsigned long index, struct folio **foliop, enum sgp_type sgp);
// The folio at index, up to date and unlocked, allocated if need be.
struct folio *shmem_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
// An unlinked tmpfs file of size bytes on the internal mount.
struct file *shmem_file_setup(const char *name, s64 size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, s64 size, unsigned long flags);
struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, s64 size, unsigned long flags);
// Makes a shared anonymous mapping an unnamed tmpfs file: 0 or an error.
int shmem_zero_setup(struct vm_area_struct *vma);
// Whether the mapping is a tmpfs file's.
bool shmem_mapping(const struct address_space *mapping);
// Whether the file is a tmpfs file (and so may carry seals).
bool shmem_file(const struct file *file);
