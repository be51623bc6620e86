// The RAM disk after unpacking: its pages go back to the allocator, except
// the part inside the crash region, which is zeroed and kept; with
// retain_initrd its image is the file /sys/firmware/initrd instead. And the
// root-mounting sysctl.
#include <kavro/atomic.h>
#include <kavro/crash_reserve.h>
#include <kavro/decompress.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/initrd.h>
#include <kavro/ktest.h>
#include <kavro/mm_page.h>
#include <kavro/page_alloc.h>
#include <kavro/read_write.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

#include "proc_files.h"

// Checks cond, and ends the test when it fails.
#define REQUIRE(cond)                 \
	do {                          \
		KEXPECT_TRUE(cond);   \
		if (!(cond))          \
			return;       \
	} while (0)

namespace {
constexpr unsigned int PAGES = 4;

int ref_count(const struct page *p) { return atomic_read(&p->_refcount); }
} // namespace

// Four pages as the boot reserves a RAM disk; the crash region covers the
// given pages of them (first to last, inclusive; none when first > last).
KTEST(initrd, release_around_the_crash_region)
{
	struct row {
		int line;
		int first, last; // the pages inside the crash region
	};
	static const struct row rows[] = {
		{__LINE__, 1, 2}, // in the middle: both ends freed
		{__LINE__, 0, 1}, // the start: only the tail freed
		{__LINE__, 2, 5}, // beyond the end: only the head freed
		{__LINE__, -3, 7}, // all of it: nothing freed
		{__LINE__, 1, 0},  // no crash region: everything freed
	};
	const struct resource saved = crash_region;
	for (const struct row &r : rows) {
		struct page *pages = alloc_pages(GFP_KERNEL, 2);
		REQUIRE(pages != nullptr);
		split_page(pages, 2);
		for (unsigned int i = 0; i < PAGES; i++) {
			pages[i].flags |= 1UL << PG_reserved;
			adjust_managed_page_count(&pages[i], -1);
		}
		auto *start = static_cast<char *>(page_address(pages));
		memset(start, 0xa5, PAGES * PAGE_SIZE);
		const phys_addr_t base = __pa(start);
		if (r.first <= r.last) {
			crash_region.start = base + static_cast<phys_addr_t>(static_cast<s64>(r.first) * PAGE_SIZE);
			crash_region.end = base + static_cast<phys_addr_t>(static_cast<s64>(r.last + 1) * PAGE_SIZE) - 1;
		} else {
			crash_region.start = crash_region.end = 0;
		}
		// The image ends inside its last page.
		release_initrd_mem(reinterpret_cast<unsigned long>(start),
				   reinterpret_cast<unsigned long>(start) + PAGES * PAGE_SIZE - 100);
		crash_region = saved;
		for (int i = 0; i < static_cast<int>(PAGES); i++) {
			const bool kept = r.first <= r.last && i >= r.first && i <= r.last;
			if (kept != (ref_count(&pages[i]) == 1))
				ktest_fail(__kt, __FILE__, r.line, "page %d %s", i, kept ? "was freed" : "was kept");
			if (!kept)
				continue;
			const char *p = start + i * PAGE_SIZE;
			for (unsigned int b = 0; b < PAGE_SIZE - (i == PAGES - 1 ? 100 : 0); b++) {
				if (p[b]) {
					ktest_fail(__kt, __FILE__, r.line, "page %d byte %u not cleared", i, b);
					break;
				}
			}
			free_reserved_page(&pages[i]);
		}
	}
}

namespace {
struct image {
	long taken;
	bool cpio;
};
struct image *seen;
long count_output(void *buf, unsigned long len)
{
	if (!seen->taken)
		seen->cpio = len >= 6 && !memcmp(buf, "070701", 6);
	seen->taken += static_cast<long>(len);
	return static_cast<long>(len);
}
void ignore_error(const char *) {}
} // namespace

// With retain_initrd (and a bzip2-compressed RAM disk): /sys/firmware/initrd
// is read-only for owner and group, as long as the RAM disk, and holds the
// image whole: it decodes, with its CRCs, to an archive.
KTEST_MANUAL(initrd_retained, image_in_sysfs)
{
	init_mkdir("/sys-initrd", 0755);
	REQUIRE(init_mount("sysfs", "/sys-initrd", "sysfs", 0, nullptr) == 0);
	struct kstat st;
	REQUIRE(init_stat("/sys-initrd/firmware/initrd", &st, 0) == 0);
	KEXPECT_EQ(st.mode, static_cast<umode_t>(S_IFREG | 0440));
	KEXPECT_GT(st.size, 14);
	struct file *f = filp_open("/sys-initrd/firmware/initrd", O_RDONLY, 0);
	REQUIRE(!IS_ERR(f));
	auto *buf = static_cast<unsigned char *>(vmalloc(static_cast<size_t>(st.size) + 4096));
	REQUIRE(buf != nullptr);
	s64 pos = 0;
	long total = 0;
	for (;;) {
		const ssize_t n = kernel_read(f, buf + total, 4096, &pos);
		if (n <= 0)
			break;
		total += n;
	}
	fput(f);
	KEXPECT_EQ(total, static_cast<long>(st.size));
	KEXPECT_EQ(memcmp(buf, "BZh", 3), 0);
	struct image img = {};
	seen = &img;
	long used = 0;
	KEXPECT_EQ(bunzip2(buf, total, nullptr, count_output, nullptr, &used, ignore_error), 0);
	seen = nullptr;
	KEXPECT_GT(img.taken, 0);
	KEXPECT_TRUE(img.cpio);
	// What follows the stream (the rest of a given initrdmem= size) is zeros.
	for (long i = used; i < total; i++) {
		if (buf[i]) {
			KEXPECT_EQ(buf[i], 0);
			break;
		}
	}
	vfree(buf);
	// The archive was unpacked from it.
	KEXPECT_EQ(init_stat("/init", &st, 0), 0);
}

// /proc/sys/kernel/real-root-dev: an integer file that takes writes and
// changes nothing else.
KTEST(initrd, real_root_dev_sysctl)
{
	REQUIRE(proc_mounted());
	struct kstat st;
	REQUIRE(init_stat("/proc/sys/kernel/real-root-dev", &st, 0) == 0);
	KEXPECT_EQ(st.mode, static_cast<umode_t>(S_IFREG | 0644));
	char buf[32];
	KEXPECT_EQ(read_file("/proc/sys/kernel/real-root-dev", buf, sizeof(buf)), 2);
	KEXPECT_STREQ(buf, "0\n");
	KEXPECT_EQ(write_file("/proc/sys/kernel/real-root-dev", "256\n", 4), 4);
	KEXPECT_EQ(read_file("/proc/sys/kernel/real-root-dev", buf, sizeof(buf)), 4);
	KEXPECT_STREQ(buf, "256\n");
	KEXPECT_EQ(write_file("/proc/sys/kernel/real-root-dev", "x\n", 2), -EINVAL);
	KEXPECT_EQ(write_file("/proc/sys/kernel/real-root-dev", "0\n", 2), 2);
}
