// Object reports, copies from user space, the overcommit settings and the
// user-copy window of slab caches, on the processor.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/maccess.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/mm_types.h>
#include <kavro/mm_util.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/page_alloc.h>
#include <kavro/slab.h>
#include <kavro/slab_internal.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <x86/page.h>
#include <x86/ptrace.h>
#include <x86/setup.h>
#include <kavro/capability.h>

namespace {
// User addresses are the identity mapping of low memory up to the early
// mapping's limit; the last pages below it are unused RAM.
unsigned long boundary() { return mapped_frame_limit << PAGE_SHIFT; }
char *alias(unsigned long a) { return __va<char>(a); }
template <typename T = char>
T *user(unsigned long a) { return reinterpret_cast<T *>(a); }

// What mem_dump_obj printed for p.
const char *dump_of(void *p)
{
	ktest_log::capture_start();
	mem_dump_obj(p);
	ktest_log::capture_stop();
	ktest_log::captured[ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len
										     : sizeof(ktest_log::captured) - 1] = '\0';
	return ktest_log::captured;
}

const struct ctl_table *vm_entry(const char *name)
{
	for (size_t i = 0; i < nr_util_sysctls; i++)
		if (!strcmp(util_sysctl_table[i].procname, name))
			return &util_sysctl_table[i];
	return nullptr;
}

int sysctl_write(const char *name, const char *text)
{
	char buf[32];
	strscpy(buf, text);
	size_t len = strlen(buf);
	loff_t pos = 0;
	const struct ctl_table *t = vm_entry(name);
	return t ? t->proc_handler(t, 1, buf, &len, &pos) : -ENOENT;
}
} // namespace

KTEST(mmutil, pointer_reports_name_what_the_memory_is)
{
	KEXPECT_TRUE(strstr(dump_of(nullptr), " NULL pointer\n") != nullptr);
	KEXPECT_TRUE(strstr(dump_of(ZERO_SIZE_PTR), " zero-size pointer\n") != nullptr);
	struct page *pg = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(pg != nullptr);
	KEXPECT_TRUE(strstr(dump_of(page_address(pg)), " non-slab/vmalloc memory\n") != nullptr);
	__free_pages(pg, 0);
	void *v = vmalloc(2 * PAGE_SIZE);
	KEXPECT_TRUE(v != nullptr);
	KEXPECT_TRUE(strstr(dump_of(static_cast<char *>(v) + 100), "-page vmalloc region starting at") != nullptr);
	vfree(v);
}

KTEST(mmutil, slab_report_names_cache_object_start_and_offset)
{
	struct kmem_cache *s = slab_create_cache("ktest_dump", 60, nullptr, KMC_NO_MERGE);
	KEXPECT_TRUE(s != nullptr);
	void *o = slab_alloc(s, GFP_KERNEL);
	KEXPECT_TRUE(o != nullptr);
	char *base = static_cast<char *>(page_address(slab_page_of(o)));
	char *third = base + 2 * s->size;
	char want[96];
	snprintf(want, sizeof(want), " slab ktest_dump start %px pointer offset 10 size 60\n", third);
	KEXPECT_STREQ(dump_of(third + 10), want);
	struct obj_report kp;
	__kmem_obj_info(&kp, third + s->size - 1, slab_page_of(o));
	KEXPECT_TRUE(kp.kp_objp == third);
	KEXPECT_TRUE(kp.kp_slab_cache == s);
	slab_free(s, o);
	slab_destroy_cache(s);
}

KTEST(mmutil, reallocation_within_and_beyond_the_class)
{
	char *p = static_cast<char *>(kmalloc(96, GFP_KERNEL));
	KEXPECT_TRUE(p != nullptr);
	memset(p, 0x5a, 96);
	KEXPECT_TRUE(krealloc_noprof(p, 90, GFP_KERNEL | __GFP_ZERO) == p);
	KEXPECT_EQ(p[89], 0x5a);
	KEXPECT_EQ(p[90], 0);
	KEXPECT_EQ(p[95], 0);
	char *q = static_cast<char *>(krealloc_noprof(p, 97, GFP_KERNEL));
	KEXPECT_TRUE(q != nullptr && q != p);
	KEXPECT_EQ(ksize(q), 128U);
	KEXPECT_EQ(q[89], 0x5a);
	KEXPECT_TRUE(krealloc_noprof(q, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KEXPECT_TRUE(krealloc_noprof(nullptr, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

KTEST(mmutil, copies_from_user_space)
{
	const unsigned long b = boundary();
	strcpy(alias(b - 16), "abcdefg");
	char *d = static_cast<char *>(memdup_user(user(b - 16), 8));
	KEXPECT_FALSE(IS_ERR(d));
	KEXPECT_STREQ(d, "abcdefg");
	kfree(d);
	KEXPECT_EQ(PTR_ERR(memdup_user(user(b - 4), 8)), -EFAULT);
	KEXPECT_EQ(PTR_ERR(vmemdup_user(user(b - 4), 8)), -EFAULT);

	char *s = strndup_user(user(b - 16), 16);
	KEXPECT_FALSE(IS_ERR(s));
	KEXPECT_STREQ(s, "abcdefg");
	kfree(s);
	// Longer than n, and not readable at all.
	KEXPECT_EQ(PTR_ERR(strndup_user(user(b - 16), 4)), -EINVAL);
	KEXPECT_EQ(PTR_ERR(strndup_user(user(b), 4)), -EFAULT);

	char buf[8];
	strcpy(alias(b - 16), "hi");
	KEXPECT_EQ(strncpy_from_user_nofault(buf, user(b - 16), 5), 3L);
	KEXPECT_STREQ(buf, "hi");
	KEXPECT_EQ(strnlen_user_nofault(user(b - 16), 5), 3L);
	KEXPECT_EQ(strnlen_user_nofault(user(b), 5), 0L);
	KEXPECT_EQ(copy_from_kernel_nofault(buf, user(b - 16), 4), -ERANGE);
}

KTEST(mmutil, overcommit_settings_and_the_strict_limit)
{
	const int policy = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
	const unsigned long kbytes = sysctl_overcommit_kbytes;

	KEXPECT_EQ(sysctl_write("overcommit_memory", "3\n"), -EINVAL);
	KEXPECT_EQ(sysctl_overcommit_memory, policy);
	KEXPECT_EQ(sysctl_write("overcommit_kbytes", "4000\n"), 0);
	KEXPECT_EQ(sysctl_overcommit_ratio, 0);
	KEXPECT_EQ(vm_commit_limit(), 1000UL);
	KEXPECT_EQ(sysctl_write("overcommit_ratio", "50\n"), 0);
	KEXPECT_EQ(sysctl_overcommit_kbytes, 0UL);
	KEXPECT_EQ(vm_commit_limit(), totalram_pages() / 2);

	// Never overcommit: the limit is what is committed now plus 10 pages.
	KEXPECT_EQ(sysctl_write("overcommit_memory", "2\n"), 0);
	KEXPECT_EQ(sysctl_overcommit_memory, 2);
	const unsigned long committed = vm_memory_committed();
	sysctl_overcommit_kbytes = (committed + 10) * 4;
	KEXPECT_EQ(__vm_enough_memory(0, 5, true), 0);
	KEXPECT_EQ(vm_memory_committed(), committed + 5);
	ktest_log::capture_start();
	KEXPECT_EQ(__vm_enough_memory(0, 20, true), -ENOMEM);
	ktest_log::capture_stop();
	ktest_log::captured[ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len
										     : sizeof(ktest_log::captured) - 1] = '\0';
	KEXPECT_TRUE(strstr(ktest_log::captured, "__vm_enough_memory: pid: 1, comm: ") != nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, ", bytes: 81920 not enough memory for the allocation") != nullptr);
	KEXPECT_EQ(vm_memory_committed(), committed + 5);
	__vm_enough_memory(0, -5, true);

	sysctl_overcommit_memory = policy;
	sysctl_overcommit_ratio = ratio;
	sysctl_overcommit_kbytes = kbytes;
}

KTEST(mmutil, random_pages_stay_in_their_range)
{
	KEXPECT_EQ(randomize_page(0x10000000, 100), 0x10000000UL);
	for (int i = 0; i < 16; i++) {
		const unsigned long a = randomize_page(0x10000123, 16 * PAGE_SIZE);
		KEXPECT_EQ(a & ~PAGE_MASK, 0UL);
		KEXPECT_TRUE(a >= 0x10001000UL && a < 0x10010123UL);
	}
}

// A stack top moves down by whole pages, less than 8 MiB, and only for a
// randomised layout.
KTEST(mmutil, stack_top_and_stack_mapping)
{
	struct task_struct *me = get_current();
	const unsigned int flags = me->flags;
	me->flags &= ~PF_RANDOMIZE;
	KEXPECT_EQ(randomize_stack_top(0xbfff0001), 0xbfff1000UL);
	me->flags |= PF_RANDOMIZE;
	bool moved = false;
	for (int i = 0; i < 16; i++) {
		const unsigned long top = randomize_stack_top(0xbfff0001);
		KEXPECT_EQ(top & ~PAGE_MASK, 0UL);
		KEXPECT_TRUE(top <= 0xbfff1000UL && top > 0xbfff1000UL - 0x800000);
		moved |= top != 0xbfff1000UL;
	}
	KEXPECT_TRUE(moved);
	me->flags = flags;

	struct pt_regs *regs = task_pt_regs(me);
	const unsigned long sp = regs->sp;
	struct vm_area_struct vma = {};
	vma.start_addr = 0xbf000000;
	vma.end_addr = 0xc0000000;
	static const struct {
		unsigned long sp;
		bool in;
	} cases[] = {{0xbf000000, true}, {0xbfffeff0, true}, {0xc0000000, true}, {0xbeffffff, false}, {0xc0000004, false}};
	for (const auto &c : cases) {
		regs->sp = c.sp;
		KEXPECT_EQ(vma_is_stack_for_current(&vma), c.in);
	}
	regs->sp = sp;
}

// A bucket set copies the size classes into caches of its own, with the
// window cut to each size.
KTEST(mmutil, bucket_sets_have_their_own_caches)
{
	kmem_buckets *b = kmem_buckets_create("ktest_b", 0, 24, 4072, nullptr);
	KEXPECT_TRUE(b != nullptr);
	static const struct {
		size_t request;
		const char *cache;
		unsigned int useroffset, usersize;
	} cases[] = {{8, "ktest_b-8", 0, 0},        {90, "ktest_b-96", 24, 72},
		     {4096, "ktest_b-4k", 24, 4072}, {8192, "ktest_b-8k", 24, 4072}};
	for (const auto &c : cases) {
		void *o = kmalloc_buckets(b, c.request, GFP_KERNEL);
		KEXPECT_TRUE(o != nullptr);
		const struct kmem_cache *s = page_slab_cache(slab_page_of(o));
		KEXPECT_STREQ(s->name, c.cache);
		KEXPECT_EQ(s->useroffset, c.useroffset);
		KEXPECT_EQ(s->usersize, c.usersize);
		kfree(o);
	}
	// Copies from user space come from the "memdup_user" set.
	const unsigned long u = boundary() - 32;
	void *d = memdup_user(user(u), 20);
	KEXPECT_FALSE(IS_ERR(d));
	KEXPECT_STREQ(page_slab_cache(slab_page_of(d))->name, "memdup_user-32");
	kfree(d);
	for (unsigned int i = 1; i <= 13; i++)
		kmem_cache_destroy((*b)[i]);
}

// Flags no slab or large block can honour are stripped with a warning.
KTEST(mmutil, impossible_kmalloc_flags_are_fixed_up)
{
	ktest_log::capture_start();
	void *p = kmalloc(9000, GFP_KERNEL | __GFP_DMA32);
	ktest_log::capture_stop();
	KEXPECT_TRUE(p != nullptr);
	ktest_log::captured[ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len
										     : sizeof(ktest_log::captured) - 1] = '\0';
	KEXPECT_TRUE(strstr(ktest_log::captured, "Unexpected gfp: 0x4 (GFP_DMA32). Fixing up to gfp: 0xcc0 (GFP_KERNEL). Fix your code!") != nullptr);
	kfree(p);
}

KTEST(mmutil, folio_and_array_helpers)
{
	struct page *src = alloc_pages(GFP_KERNEL | __GFP_COMP, 1), *dst = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	KEXPECT_TRUE(src && dst);
	KEXPECT_EQ(folio_order_of(page_folio(src)), 1U);
	for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++)
		static_cast<unsigned char *>(page_address(src))[i] = static_cast<unsigned char>(i * 7 + 3);
	folio_copy(page_folio(dst), page_folio(src));
	KEXPECT_EQ(memcmp_pages(src, dst), 0);
	KEXPECT_EQ(memcmp_pages(src + 1, dst + 1), 0);
	static_cast<unsigned char *>(page_address(dst + 1))[5] ^= 1;
	KEXPECT_NE(memcmp_pages(src + 1, dst + 1), 0);

	// Anonymous mapping words carry a low bit; slab folios have no mapping.
	static char anon_record[8] alignas(4);
	dst->mapping = reinterpret_cast<unsigned long>(anon_record) | 1;
	KEXPECT_TRUE(folio_mapping(page_folio(dst)) == nullptr);
	KEXPECT_TRUE(folio_anon_vma(page_folio(dst)) == reinterpret_cast<struct anon_vma *>(anon_record));
	dst->mapping = 0;
	KEXPECT_TRUE(folio_anon_vma(page_folio(dst)) == nullptr);
	__free_pages(src, 1);
	__free_pages(dst, 1);
	void *o = kmalloc(64, GFP_KERNEL);
	KEXPECT_TRUE(folio_mapping(page_folio(slab_page_of(o))) == nullptr);
	kfree(o);

	KEXPECT_TRUE(vmalloc_array_noprof(0x10000, 0x10000) == nullptr);
	unsigned int *v = static_cast<unsigned int *>(vcalloc_noprof(3000, 4));
	KEXPECT_TRUE(v != nullptr);
	KEXPECT_EQ(v[2999], 0U);
	kvfree_sensitive(v, 3000 * 4);
}

// A cache's user window: copies inside it pass the hardened check.
KTEST(mmutil, copies_inside_the_user_window_pass)
{
	struct kmem_cache_args args = {};
	args.useroffset = 24;
	args.usersize = 4072;
	struct kmem_cache *s = slab_create_cache("ktest_win", 4096, &args, 0);
	KEXPECT_TRUE(s != nullptr);
	KEXPECT_EQ(s->usersize, 4072U);
	char *o = static_cast<char *>(slab_alloc(s, GFP_KERNEL));
	KEXPECT_TRUE(o != nullptr);
	KEXPECT_EQ(copy_to_user(user(boundary() - 64), o + 24, 8), 0UL);
	KEXPECT_EQ(copy_to_user(user(boundary() - 64), o + 4088, 8), 0UL);
	slab_free(s, o);
	slab_destroy_cache(s);

	// A window reaching past the object is dropped with a warning.
	args.useroffset = 8;
	args.usersize = 60;
	s = slab_create_cache("ktest_badwin", 64, &args, 0);
	KEXPECT_TRUE(s != nullptr);
	KEXPECT_EQ(s->usersize, 0U);
	slab_destroy_cache(s);
}

// Kernel-side mapping checks the offset, maps under the mapping lock held
// for writing and populates after dropping it; a fatal signal ends the wait
// for the lock. The mappings go into a scratch address space.
KTEST(mmutil, mapping_from_kernel_code)
{
	struct task_struct *me = get_current();
	struct mm_struct *saved = me->mm;
	struct mm_struct *mm = mm_alloc();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	mm->search_base = 0x40000000;
	me->mm = mm;

	static const struct {
		unsigned long offset, len, flags;
		long result;            // 0: mapped
		bool populated;
	} cases[] = {
		{0x3000, 0x2001, 0x22, 0, false},
		{0xffffe000, 1, 0x22, 0, false},          // ends at the top: allowed
		{0, 0x1000, 0x8022, 0, true},             // asked for population
		{0, 0x1000, 0x18022, 0, false},           // population without blocking: none
		{0, 0, 0x22, -EINVAL, false},             // nothing to map
		{0, 0x1000, 0x21, 0, false},              // shared anonymous memory: an unnamed tmpfs file
		{0x1001, 0x1000, 0x22, -EINVAL, false},   // unaligned offset
		{0x80000000, 0x80000000, 0x22, -EINVAL, false}, // offset + length wraps
		{0xfffff000, 1, 0x22, -EINVAL, false},    // wraps once the length is rounded
	};
	for (const auto &c : cases) {
		const int before = mm->mapping_count;
		const unsigned long ret = vm_mmap(nullptr, 0, c.len, 3, c.flags, c.offset);
		KEXPECT_FALSE(rwsem_is_locked(&mm->mmap_lock));
		if (c.result) {
			KEXPECT_EQ(static_cast<long>(ret), c.result);
			KEXPECT_EQ(mm->mapping_count, before);
			continue;
		}
		KEXPECT_EQ(ret & ~PAGE_MASK, 0UL);
		mmap_read_lock(mm);
		struct vm_area_struct *vma = vma_lookup(mm, ret);
		KEXPECT_TRUE(vma && vma->start_addr <= ret && vma->end_addr >= ret + c.len);
		KEXPECT_TRUE(vma && (vma->vm_flags & (VM_READ | VM_WRITE)) == (VM_READ | VM_WRITE));
		mmap_read_unlock(mm);
		KEXPECT_EQ((read_user_pte(mm, ret) & _PAGE_PRESENT) != 0, c.populated);
	}

	// Someone else holds the lock and this task is being killed.
	const int before = mm->mapping_count;
	down_write(&mm->mmap_lock);
	me->private_pending.signal.sig |= 1ull << (SIGKILL - 1);
	set_tsk_thread_flag(me, TIF_SIGPENDING);
	KEXPECT_EQ(static_cast<long>(vm_mmap_pgoff(nullptr, 0, 0x1000, 3, 0x22, 0)), -EINTR);
	me->private_pending.signal.sig = 0;
	clear_tsk_thread_flag(me, TIF_SIGPENDING);
	up_write(&mm->mmap_lock);
	KEXPECT_EQ(mm->mapping_count, before);
	KEXPECT_FALSE(rwsem_is_locked(&mm->mmap_lock));

	me->mm = saved;
	mmput(mm);
}

// Locked pages count against RLIMIT_MEMLOCK unless the limit is bypassed,
// and a release of more than was locked leaves the count at zero.
KTEST(mmutil, locked_memory_accounting)
{
	struct mm_struct mm = {};
	mmap_init_lock(&mm);
	struct task_struct *me = get_current();
	const unsigned long limit = task_rlimit(me, 8) >> PAGE_SHIFT;
	KEXPECT_EQ(__account_locked_vm(&mm, limit, true, me, false), 0);
	KEXPECT_EQ(mm.locked_pages, limit);
	KEXPECT_EQ(__account_locked_vm(&mm, 1, true, me, false), -ENOMEM);
	KEXPECT_EQ(mm.locked_pages, limit);
	KEXPECT_EQ(__account_locked_vm(&mm, 5, true, me, true), 0);
	KEXPECT_EQ(mm.locked_pages, limit + 5);
	KEXPECT_EQ(__account_locked_vm(&mm, 2, false, me, false), 0);
	KEXPECT_EQ(mm.locked_pages, limit + 3);
	// Nothing to do, and no address space.
	KEXPECT_EQ(account_locked_vm(&mm, 0, true), 0);
	KEXPECT_EQ(account_locked_vm(nullptr, 7, true), 0);
	// Past the limit without CAP_IPC_LOCK; the lock is released either way.
	KEXPECT_EQ(account_locked_vm(&mm, 1, true), capable(14) ? 0 : -ENOMEM);
	KEXPECT_FALSE(rwsem_is_locked(&mm.mmap_lock));
	KEXPECT_EQ(account_locked_vm(&mm, mm.locked_pages, false), 0);
	KEXPECT_EQ(mm.locked_pages, 0UL);
	ktest_log::capture_start();
	KEXPECT_EQ(__account_locked_vm(&mm, 4, false, me, false), 0);
	ktest_log::capture_stop();
	KEXPECT_EQ(mm.locked_pages, 0UL);
	ktest_log::captured[ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len
										     : sizeof(ktest_log::captured) - 1] = '\0';
	KEXPECT_TRUE(strstr(ktest_log::captured, "WARNING") != nullptr);
}

// kvmalloc takes its slab memory from the bucket set it is given.
KTEST(mmutil, kv_and_tracked_allocations_use_the_bucket_set)
{
	kmem_buckets *b = kmem_buckets_create("ktest_kvb", 0, 0, 0x7fffffff, nullptr);
	KEXPECT_TRUE(b != nullptr);
	static const struct {
		size_t size;
		const char *cache;
	} cases[] = {{40, "ktest_kvb-64"}, {4096, "ktest_kvb-4k"}, {6000, "ktest_kvb-8k"}};
	for (const auto &c : cases) {
		void *p = kvmalloc_buckets(b, c.size, GFP_KERNEL);
		KEXPECT_TRUE(p != nullptr && !is_vmalloc_addr(p));
		KEXPECT_STREQ(page_slab_cache(slab_page_of(p))->name, c.cache);
		kvfree(p);
		p = __kmalloc_node_track_caller_noprof(c.size, b, GFP_KERNEL, NUMA_NO_NODE, 0);
		KEXPECT_TRUE(p != nullptr);
		KEXPECT_STREQ(page_slab_cache(slab_page_of(p))->name, c.cache);
		kfree(p);
	}
	// Without a set: the ordinary size classes.
	void *p = kvmalloc(40, GFP_KERNEL);
	KEXPECT_STREQ(page_slab_cache(slab_page_of(p))->name, "kmalloc-64");
	kvfree(p);
	for (unsigned int i = 1; i <= 13; i++)
		kmem_cache_destroy((*b)[i]);
}

namespace cmdline {
// A process's memory as get_cmdline reads it: arguments then environment,
// in a mapping without access rights, which only a forced access reaches.
constexpr unsigned long kBase = 0x08048000;
} // namespace cmdline

// The command line is read from the process's argument area; arguments
// rewritten without their final NUL run on into the environment.
KTEST(mmutil, command_line_of_a_process)
{
	using namespace cmdline;
	static const struct {
		const char *mem;   // arguments and environment, back to back
		int mem_len, args_len, buflen;
		const char *want;  // what the buffer starts with
		int want_len;
	} cases[] = {
		{"ls\0-l\0HOME=/\0", 13, 6, 64, "ls\0-l\0", 6},          // whole arguments, NULs kept
		{"ab\0cdHOME=/\0", 12, 5, 64, "ab", 2},                      // cut at the first NUL
		{"abcdefghi\0X=1\0", 14, 6, 64, "abcdefghi", 9},             // runs into the environment
		{"abcdefghi\0X=1\0", 14, 6, 8, "abcdefgh", 8},               // ... up to the buffer
		{"abcdef\0", 7, 6, 4, "abcd", 4},                             // a full buffer stays as read
	};
	struct task_struct *me = get_current();
	struct mm_struct *saved_mm = me->mm;
	const unsigned int saved_flags = me->flags;
	struct mm_struct *mm = mm_alloc();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	struct mm_struct &proc = *mm;
	unsigned long populate;
	mmap_write_lock(mm);
	KEXPECT_EQ(mm_do_mmap(mm, nullptr, kBase, PAGE_SIZE, 0, 0x32, 0, 0, &populate), kBase);
	mmap_write_unlock(mm);
	me->mm = mm;
	me->flags &= ~PF_KTHREAD;
	char buf[64];
	for (const auto &c : cases) {
		char image[32] = {};
		memcpy(image, c.mem, static_cast<size_t>(c.mem_len));
		// Without force the mapping gives nothing; forced, it is written.
		KEXPECT_EQ(access_process_vm(me, kBase, image, sizeof(image), 0), 0);
		KEXPECT_EQ(access_process_vm(me, kBase, image, sizeof(image), FOLL_WRITE | FOLL_FORCE),
			   static_cast<int>(sizeof(image)));
		proc.arg_start = kBase;
		proc.arg_end = kBase + static_cast<unsigned long>(c.args_len);
		proc.env_start = proc.arg_end;
		proc.env_end = kBase + static_cast<unsigned long>(c.mem_len);
		memset(buf, 0x7f, sizeof(buf));
		KEXPECT_EQ(get_cmdline(me, buf, c.buflen), c.want_len);
		KEXPECT_EQ(memcmp(buf, c.want, static_cast<size_t>(c.want_len)), 0);
	}
	// Arguments not set up yet, or no address space of its own: nothing.
	proc.arg_end = 0;
	KEXPECT_EQ(get_cmdline(me, buf, 64), 0);
	proc.arg_end = kBase + 6;
	me->flags |= PF_KTHREAD;
	KEXPECT_EQ(get_cmdline(me, buf, 64), 0);
	me->flags = saved_flags;
	me->mm = saved_mm;
	// Beyond the mapping nothing is read.
	me->flags &= ~PF_KTHREAD;
	me->mm = mm;
	KEXPECT_EQ(access_process_vm(me, kBase + PAGE_SIZE - 4, buf, 8, FOLL_FORCE), 4);
	me->flags = saved_flags;
	me->mm = saved_mm;
	mmput(mm);
}

// A mapping's file changes hands with the references following; taking a
// reference on a released file is reported.
KTEST(mmutil, mapping_file_references)
{
	struct file *a = alloc_empty_file(O_RDONLY, current_cred());
	struct file *b = alloc_empty_file(O_RDONLY, current_cred());
	KEXPECT_FALSE(IS_ERR(a) || IS_ERR(b));
	if (IS_ERR(a) || IS_ERR(b))
		return;
	struct vm_area_struct vma = {};
	vma.file = a;
	vma_set_file(&vma, b);
	KEXPECT_EQ(vma.file, b);
	KEXPECT_EQ(atomic_long_read(&b->f_count), 2);
	fput(b);
	fput(b);

	struct file dead = {};
	ktest_log::capture_start();
	get_file(&dead);
	ktest_log::capture_stop();
	ktest_log::captured[ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len
										     : sizeof(ktest_log::captured) - 1] = '\0';
	KEXPECT_TRUE(strstr(ktest_log::captured, "struct file::f_count incremented from zero; use-after-free condition present!") != nullptr);
	KEXPECT_EQ(atomic_long_read(&dead.f_count), 1);
}

// A copy of 9 bytes at offset 4088 leaves the window and stops the kernel.
KTEST(usercopy_slab_abort, copy_past_the_user_window)
{
	struct kmem_cache_args args = {};
	args.useroffset = 24;
	args.usersize = 4072;
	struct kmem_cache *s = slab_create_cache("ktest_win", 4096, &args, 0);
	char *o = static_cast<char *>(slab_alloc(s, GFP_KERNEL));
	copy_to_user(user(boundary() - 64), o + 4088, 9);
	KEXPECT_TRUE(false);
}

// The geometry settings come from the boot parameters.
KTEST(slab_params, boot_settings_shape_new_caches)
{
	KEXPECT_EQ(slub_max_order, 1U);
	KEXPECT_EQ(slub_min_objects, 4U);
	KEXPECT_TRUE(slab_merge_disabled);
	KEXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][13]->geometry >> 16, 1U);
	struct kmem_cache *s = slab_create_cache("ktest_unmerged", 60, nullptr, 0);
	KEXPECT_TRUE(s != nullptr);
	KEXPECT_TRUE(s != kmalloc_caches[KMALLOC_NORMAL][6]);
	KEXPECT_STREQ(s->name, "ktest_unmerged");
	// Nothing is merged, so every directory carries its cache's own name.
	struct kobject *dir = sysfs_tree_get("/sys/kernel/slab/ktest_unmerged");
	KEXPECT_TRUE(dir == &s->kobj);
	kobject_put(dir);
	char target[32];
	KEXPECT_EQ(sysfs_tree_readlink("/sys/kernel/slab/kmalloc-64", target, sizeof(target)), -EINVAL);
	dir = sysfs_tree_get("/sys/kernel/slab/kmalloc-64");
	KEXPECT_TRUE(dir == &kmalloc_caches[KMALLOC_NORMAL][6]->kobj);
	kobject_put(dir);
	slab_destroy_cache(s);
}
