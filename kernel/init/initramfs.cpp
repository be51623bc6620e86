// The initial RAM file system: cpio archives in the new ASCII format (a
// small one built in, then the boot loader's RAM disk, plain or compressed,
// several in a row) unpacked into the root at start-up by an asynchronous
// call, which wait_for_initramfs joins.
#include <kavro/async.h>
#include <kavro/decompress.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init.h>
#include <kavro/init_syscalls.h>
#include <kavro/initrd.h>
#include <kavro/cmdline.h>
#include <kavro/crash_reserve.h>
#include <kavro/kstrtox.h>
#include <kavro/mount.h>
#include <kavro/mutex.h>
#include <kavro/namei.h>
#include <kavro/page_alloc.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>
#include <kavro/kobject.h>
#include <kavro/umh.h>

unsigned long initrd_start, initrd_end;
bool initrd_below_start_ok;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;

namespace {

constexpr unsigned long CPIO_PATH_MAX = 4096;
constexpr unsigned int CPIO_HEADER_SIZE = 110;

// The name area: header plus name end on a 4-byte boundary.
constexpr unsigned long name_area(unsigned long name_len) { return ((name_len + 1) & ~3UL) + 2; }

enum unpack_state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

// The one unpacker: only one unpack runs at a time.
struct unpacker {
	const char *message;
	char msg_buf[64];

	// The input: what is left of the current block, and the offsets of the
	// current and the next member within the archive segment.
	const char *victim;
	unsigned long byte_count;
	s64 this_header, next_header;

	enum unpack_state state, next_state;

	// Collecting a piece that spans blocks.
	char *collected;
	char *collect;
	long remains;

	char *header_buf, *symlink_buf, *name_buf;

	// The current member.
	unsigned long ino, major, minor, nlink;
	umode_t mode;
	unsigned long body_len, name_len;
	u32 uid, gid;
	unsigned int rdev;
	u32 hdr_csum;
	bool csum_present;

	// The file being written.
	struct file *wfile;
	s64 wfile_pos;
	u32 io_csum;

	long consumed; // input used by the last decompressor run
};

struct unpacker u;
DEFINE_MUTEX(unpack_mutex);

void error(const char *x)
{
	if (!u.message)
		u.message = x;
}

// ---- Hard links: members with a link count of 2 or more ----

struct hash_entry {
	struct hash_entry *next;
	unsigned long ino, minor, major;
	umode_t mode;
	char name[];
};
struct hash_entry *head[32];

unsigned int hash_index(unsigned long major, unsigned long minor, unsigned long ino)
{
	unsigned long tmp = ino + minor + (major << 3);
	tmp += tmp >> 5;
	return tmp & 31;
}

// The name recorded for this member's inode, or null after recording it.
const char *find_link(unsigned long major, unsigned long minor, unsigned long ino, umode_t mode, const char *name)
{
	struct hash_entry **p;
	for (p = head + hash_index(major, minor, ino); *p; p = &(*p)->next) {
		if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	const size_t len = strlen(name) + 1;
	auto *q = static_cast<struct hash_entry *>(kmalloc(sizeof(struct hash_entry) + len, GFP_KERNEL));
	if (!q)
		panic("can't allocate link hash entry");
	q->ino = ino;
	q->minor = minor;
	q->major = major;
	q->mode = mode;
	memcpy(q->name, name, len);
	q->next = nullptr;
	*p = q;
	return nullptr;
}

void free_hash()
{
	for (struct hash_entry *&h : head) {
		while (h) {
			struct hash_entry *q = h;
			h = q->next;
			kfree(q);
		}
	}
}

// ---- The state machine ----

void eat(unsigned long n)
{
	u.victim += n;
	u.this_header += n;
	u.byte_count -= n;
}

// Collects size bytes, then goes to next: in place when the block holds
// them, else through buf.
void read_into(char *buf, unsigned long size, enum unpack_state next)
{
	if (u.byte_count >= size) {
		u.collected = const_cast<char *>(u.victim);
		eat(size);
		u.state = next;
	} else {
		u.collect = u.collected = buf;
		u.remains = static_cast<long>(size);
		u.next_state = next;
		u.state = Collect;
	}
}

unsigned long hex8(const char *s)
{
	char buf[9];
	memcpy(buf, s, 8);
	buf[8] = '\0';
	return simple_strtoul(buf, nullptr, 16);
}

void parse_header(const char *s)
{
	u.ino = hex8(s + 6);
	u.mode = static_cast<umode_t>(hex8(s + 14));
	u.uid = static_cast<u32>(hex8(s + 22));
	u.gid = static_cast<u32>(hex8(s + 30));
	u.nlink = hex8(s + 38);
	u.body_len = hex8(s + 54);
	u.major = hex8(s + 62);
	u.minor = hex8(s + 70);
	u.rdev = new_encode_dev(MKDEV(static_cast<unsigned int>(hex8(s + 78)), static_cast<unsigned int>(hex8(s + 86))));
	u.name_len = hex8(s + 94);
	u.hdr_csum = static_cast<u32>(hex8(s + 102));
}

int do_start()
{
	read_into(u.header_buf, CPIO_HEADER_SIZE, GotHeader);
	return 0;
}

int do_collect()
{
	unsigned long n = static_cast<unsigned long>(u.remains);
	if (u.byte_count < n)
		n = u.byte_count;
	memcpy(u.collect, u.victim, n);
	eat(n);
	u.collect += n;
	if ((u.remains -= static_cast<long>(n)) != 0)
		return 1;
	u.state = u.next_state;
	return 0;
}

int do_header()
{
	if (!memcmp(u.collected, "070701", 6)) {
		u.csum_present = false;
	} else if (!memcmp(u.collected, "070702", 6)) {
		u.csum_present = true;
	} else {
		if (!memcmp(u.collected, "070707", 6))
			error("incorrect cpio method used: use -H newc option");
		else
			error("no cpio magic");
		return 1;
	}
	parse_header(u.collected);
	u.next_header = u.this_header + static_cast<s64>(name_area(u.name_len)) + static_cast<s64>(u.body_len);
	u.next_header = (u.next_header + 3) & ~3LL;
	u.state = SkipIt;
	if (u.name_len == 0 || u.name_len > CPIO_PATH_MAX)
		return 0;
	if (S_ISLNK(u.mode)) {
		if (u.body_len > CPIO_PATH_MAX)
			return 0;
		u.collect = u.collected = u.symlink_buf;
		u.remains = static_cast<long>(name_area(u.name_len) + u.body_len);
		u.next_state = GotSymlink;
		u.state = Collect;
		return 0;
	}
	if (S_ISREG(u.mode) || !u.body_len)
		read_into(u.name_buf, name_area(u.name_len), GotName);
	return 0;
}

int do_skip()
{
	if (u.this_header + static_cast<s64>(u.byte_count) < u.next_header) {
		eat(u.byte_count);
		return 1;
	}
	eat(static_cast<unsigned long>(u.next_header - u.this_header));
	u.state = u.next_state;
	return 0;
}

int do_reset()
{
	while (u.byte_count && *u.victim == '\0')
		eat(1);
	if (u.byte_count && (u.this_header & 3))
		error("broken padding");
	return 1;
}

// Removes what stands at path when its file type differs from fmode's.
void clean_path(const char *path, umode_t fmode)
{
	struct kstat st;
	if (!init_stat(path, &st, AT_SYMLINK_NOFOLLOW) && ((st.mode ^ fmode) & S_IFMT)) {
		if (S_ISDIR(st.mode))
			init_rmdir(path);
		else
			init_unlink(path);
	}
}

// 1: linked to an earlier member, -1: the link failed, 0: a new inode.
int maybe_link()
{
	if (u.nlink >= 2) {
		const char *old = find_link(u.major, u.minor, u.ino, u.mode, u.collected);
		if (old) {
			clean_path(u.collected, 0);
			return init_link(old, u.collected) < 0 ? -1 : 1;
		}
	}
	return 0;
}

int do_name()
{
	u.state = SkipIt;
	u.next_state = Reset;
	if (u.collected[u.name_len - 1] != '\0') {
		pr_err("initramfs name without nulterm: %.*s\n", static_cast<int>(u.name_len), u.collected);
		error("malformed archive");
		return 1;
	}
	if (!strcmp(u.collected, "TRAILER!!!")) {
		free_hash();
		return 0;
	}
	clean_path(u.collected, u.mode);
	if (S_ISREG(u.mode)) {
		const int ml = maybe_link();
		if (ml >= 0) {
			unsigned int openflags = O_WRONLY | O_CREAT | O_BIGOFFSET;
			if (ml != 1)
				openflags |= O_TRUNC;
			struct file *f = filp_open(u.collected, openflags, u.mode);
			if (IS_ERR(f))
				return 0;
			u.wfile = f;
			u.wfile_pos = 0;
			u.io_csum = 0;
			init_chown(u.collected, u.uid, u.gid, 0);
			init_chmod(u.collected, u.mode);
			if (u.body_len)
				do_truncate(mnt_idmap(f->f_path.mnt), f->f_path.dentry, static_cast<s64>(u.body_len), 0, f);
			u.state = CopyFile;
		}
	} else if (S_ISDIR(u.mode)) {
		init_mkdir(u.collected, u.mode);
		init_chown(u.collected, u.uid, u.gid, 0);
		init_chmod(u.collected, u.mode);
	} else if (S_ISBLK(u.mode) || S_ISCHR(u.mode) || S_ISFIFO(u.mode) || S_ISSOCK(u.mode)) {
		if (maybe_link() == 0) {
			init_mknod(u.collected, u.mode, u.rdev);
			init_chown(u.collected, u.uid, u.gid, 0);
			init_chmod(u.collected, u.mode);
		}
	}
	return 0;
}

// Writes all of buf, retrying interrupted writes; adds the bytes written
// to the running checksum.
unsigned long xwrite(struct file *file, const char *p, unsigned long count, s64 *pos)
{
	unsigned long out = 0;
	while (count) {
		ssize_t rv = kernel_write(file, p, count, pos);
		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			break;
		}
		if (rv == 0)
			break;
		if (u.csum_present) {
			for (ssize_t i = 0; i < rv; i++)
				u.io_csum += static_cast<unsigned char>(p[i]);
		}
		p += rv;
		out += static_cast<unsigned long>(rv);
		count -= static_cast<unsigned long>(rv);
	}
	return out;
}

void close_wfile()
{
	if (u.wfile) {
		fput(u.wfile);
		u.wfile = nullptr;
	}
}

int do_copy()
{
	if (u.byte_count >= u.body_len) {
		if (xwrite(u.wfile, u.victim, u.body_len, &u.wfile_pos) != u.body_len)
			error("write error");
		close_wfile();
		if (u.csum_present && u.io_csum != u.hdr_csum)
			error("bad data checksum");
		eat(u.body_len);
		u.state = SkipIt;
		return 0;
	}
	if (xwrite(u.wfile, u.victim, u.byte_count, &u.wfile_pos) != u.byte_count)
		error("write error");
	u.body_len -= u.byte_count;
	eat(u.byte_count);
	return 1;
}

int do_symlink()
{
	if (u.collected[u.name_len - 1] != '\0') {
		pr_err("initramfs symlink without nulterm: %.*s\n", static_cast<int>(u.name_len), u.collected);
		error("malformed archive");
		return 1;
	}
	u.collected[name_area(u.name_len) + u.body_len] = '\0';
	clean_path(u.collected, 0);
	init_symlink(u.collected + name_area(u.name_len), u.collected);
	init_chown(u.collected, u.uid, u.gid, AT_SYMLINK_NOFOLLOW);
	u.state = SkipIt;
	u.next_state = Reset;
	return 0;
}

// In the order of enum unpack_state.
int (*const actions[])() = {do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

// Feeds a block to the state machine; the bytes it took.
unsigned long write_buffer(const char *buf, unsigned long len)
{
	u.byte_count = len;
	u.victim = buf;
	while (!actions[u.state]())
		;
	return len - u.byte_count;
}

// The decompressors' output callback.
long flush_buffer(void *bufv, unsigned long len)
{
	const char *buf = static_cast<const char *>(bufv);
	const long orig_len = static_cast<long>(len);
	if (u.message)
		return -1;
	unsigned long written;
	while ((written = write_buffer(buf, len)) < len && !u.message) {
		const char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			u.state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			u.state = Reset;
		} else {
			error("junk within compressed archive");
		}
	}
	return orig_len;
}

struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

const struct compress_format compressed_formats[] = {
	{{0x1f, 0x8b}, "gzip", gunzip},	   {{0x1f, 0x9e}, "gzip", gunzip},
	{{0x42, 0x5a}, "bzip2", bunzip2},  {{0x5d, 0x00}, "lzma", nullptr},
	{{0x6d, 0x00}, "lzma-velmora", nullptr}, {{0xfd, 0x37}, "xz", nullptr},
	{{0x89, 0x4c}, "lzo", nullptr},	   {{0x02, 0x21}, "lz4", nullptr},
	{{0x28, 0xb5}, "zstd", nullptr},
};

} // namespace

decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	if (name)
		*name = nullptr;
	if (len < 2)
		return nullptr;
	for (const auto &cf : compressed_formats) {
		if (inbuf[0] == cf.magic[0] && inbuf[1] == cf.magic[1]) {
			if (name)
				*name = cf.name;
			return cf.decompressor;
		}
	}
	return nullptr;
}

const char *unpack_to_rootfs(char *buf, unsigned long len)
{
	mutex_lock(&unpack_mutex);
	u.header_buf = static_cast<char *>(kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL));
	u.symlink_buf = static_cast<char *>(kmalloc(CPIO_PATH_MAX + name_area(CPIO_PATH_MAX) + 1, GFP_KERNEL));
	u.name_buf = static_cast<char *>(kmalloc(name_area(CPIO_PATH_MAX), GFP_KERNEL));
	if (!u.header_buf || !u.symlink_buf || !u.name_buf)
		panic("can't allocate buffers");

	u.state = Start;
	u.this_header = 0;
	u.message = nullptr;
	u.wfile = nullptr;
	while (!u.message && len) {
		const s64 saved_offset = u.this_header;
		if (*buf == '0' && !(u.this_header & 3)) {
			u.state = Start;
			const unsigned long written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			u.this_header++;
			continue;
		}
		u.this_header = 0;
		const char *compress_name;
		decompress_fn decompress = decompress_method(reinterpret_cast<unsigned char *>(buf),
							     static_cast<long>(len), &compress_name);
		u.consumed = 0;
		if (decompress) {
			const int res = decompress(reinterpret_cast<unsigned char *>(buf), static_cast<long>(len), nullptr,
						   flush_buffer, nullptr, &u.consumed, error);
			if (res)
				error("decompressor failed");
		} else if (compress_name) {
			snprintf(u.msg_buf, sizeof(u.msg_buf), "compression method %s not configured", compress_name);
			u.message = u.msg_buf;
		} else {
			error("invalid magic at start of compressed archive");
		}
		if (u.state != Reset)
			error("junk at the end of compressed archive");
		if (u.consumed <= 0 || static_cast<unsigned long>(u.consumed) > len)
			break; // no progress: the message above says why
		u.this_header = saved_offset + u.consumed;
		buf += u.consumed;
		len -= static_cast<unsigned long>(u.consumed);
	}
	// An archive that ends inside a file's data leaves it open.
	close_wfile();
	free_hash();
	kfree(u.name_buf);
	kfree(u.symlink_buf);
	kfree(u.header_buf);
	u.name_buf = u.symlink_buf = u.header_buf = nullptr;
	const char *msg = u.message;
	mutex_unlock(&unpack_mutex);
	return msg;
}

namespace {

// The built-in archive: /dev, /dev/console (5:1) and /root.
#define CPIO_HDR(ino, mode, nlink, rmaj, rmin, namesize)                                             \
	"070701" ino mode "00000000" "00000000" nlink "00000000" "00000000" "00000000" "00000000" rmaj \
		rmin namesize "00000000"
const char builtin_archive[512] __aligned(4) =
	CPIO_HDR("00000001", "000041ED", "00000002", "00000000", "00000000", "00000004") "dev\0\0\0"
	CPIO_HDR("00000002", "00002180", "00000001", "00000005", "00000001", "0000000C") "dev/console\0\0\0"
	CPIO_HDR("00000003", "000041C0", "00000002", "00000000", "00000000", "00000005") "root\0\0"
	CPIO_HDR("00000000", "00000000", "00000001", "00000000", "00000000", "0000000B") "TRAILER!!!\0\0\0\0";
#undef CPIO_HDR

bool retain_initrd;
bool initramfs_async = true;

int retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	retain_initrd = true;
	return 1;
}

int initramfs_async_setup(char *str)
{
	return kstrtobool(str, &initramfs_async) == 0;
}

ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);
async_cookie_t initramfs_cookie;
bool initramfs_started;

// /sys/firmware/initrd: the RAM disk's image as the boot loader gave it.
struct bin_attribute bin_attr_initrd = {{"initrd", 0440}, 0, nullptr, sysfs_bin_attr_simple_read};

void populate_initrd_image(unsigned long start, unsigned long end)
{
	bin_attr_initrd.size = end - start;
	bin_attr_initrd.priv = reinterpret_cast<void *>(start);
	if (sysfs_create_bin_file(firmware_kobj, &bin_attr_initrd))
		pr_err("Failed to create initrd sysfs file");
}

void do_populate_rootfs(void *unused, async_cookie_t cookie)
{
	char *builtin = static_cast<char *>(kmalloc(sizeof(builtin_archive), GFP_KERNEL));
	if (!builtin)
		panic("can't allocate buffers");
	memcpy(builtin, builtin_archive, sizeof(builtin_archive));
	const char *err = unpack_to_rootfs(builtin, sizeof(builtin_archive));
	kfree(builtin);
	if (err)
		panic("%s", err);

	if (initrd_start && initrd_end > initrd_start) {
		pr_info("Unpacking initramfs...\n");
		err = unpack_to_rootfs(reinterpret_cast<char *>(initrd_start), initrd_end - initrd_start);
		if (err)
			pr_emerg("Initramfs unpacking failed: %s\n", err);
		if (!retain_initrd)
			release_initrd_mem(initrd_start, initrd_end);
		else
			populate_initrd_image(initrd_start, initrd_end);
	}
	initrd_start = 0;
	initrd_end = 0;
	flush_delayed_fput();
	task_work_run();
}

} // namespace

namespace {
// initrd=START,SIZE and initrdmem=START,SIZE, in memory units. Other
// values are left alone: boot loaders pass "initrd=" naming a file of
// their own.
int early_initrdmem(char *p)
{
	if (!p)
		return 0;
	char *endp;
	const unsigned long long start = memparse(p, &endp);
	if (*endp != ',')
		return 0;
	const unsigned long long size = memparse(endp + 1, &endp);
	if (*endp || !size || size > ~0UL)
		return 0;
	phys_initrd_start = static_cast<phys_addr_t>(start);
	phys_initrd_size = static_cast<unsigned long>(size);
	return 0;
}

int early_initrd(char *p) { return early_initrdmem(p); }
} // namespace

early_param("initrd", early_initrd);
early_param("initrdmem", early_initrdmem);
__setup("retain_initrd", retain_initrd_param);
__setup("initramfs_async=", initramfs_async_setup);

void release_initrd_mem(unsigned long start, unsigned long end)
{
	// A RAM disk inside the crash region: a crash kernel started there
	// must not find the image, and that part stays reserved.
	const phys_addr_t ps = __pa(start), pe = __pa(end);
	if (crash_region.end && ps <= crash_region.end && pe > crash_region.start) {
		memset(reinterpret_cast<void *>(start), 0, end - start);
		if (ps < crash_region.start)
			free_initrd_mem(start, reinterpret_cast<unsigned long>(__va<void>(static_cast<unsigned long>(crash_region.start))));
		if (pe > crash_region.end + 1)
			free_initrd_mem(reinterpret_cast<unsigned long>(__va<void>(static_cast<unsigned long>(crash_region.end + 1))), end);
		return;
	}
	free_initrd_mem(start, end);
}

void wait_for_initramfs(void)
{
	if (!initramfs_started) {
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
	async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

int populate_rootfs(void)
{
	initramfs_cookie = async_schedule_domain(do_populate_rootfs, nullptr, &initramfs_domain);
	initramfs_started = true;
	usermodehelper_enable();
	if (!initramfs_async)
		wait_for_initramfs();
	return 0;
}
rootfs_initcall(populate_rootfs);
