// Small memory services: copies into kmalloc memory, kmalloc-or-vmalloc
// allocation, committed-memory accounting and object reports.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/mm_types.h>
#include <kavro/mm_util.h>
#include <kavro/mount.h>
#include <kavro/random.h>
#include <kavro/ratelimit.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/string_helpers.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <kavro/capability.h>


int sysctl_overcommit_memory;          // 0 heuristic, 1 always, 2 never
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 8192;
unsigned long sysctl_user_reserve_kbytes = 131072;
atomic_t vm_committed_as;
int vm_committed_as_batch = 32;

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_node_track_caller_noprof(len, nullptr, gfp, NUMA_NO_NODE, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
	if (p)
		memcpy(p, src, len);
	return p;
}

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(count, element_size, &bytes))
		bytes = SIZE_MAX;
	return kmemdup_noprof(src, bytes, gfp);
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = static_cast<char *>(kmalloc(len + 1, gfp));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	return s ? kmemdup_nul(s, strnlen(s, max), gfp) : nullptr;
}

void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t gfp, int node)
{
	gfp_t kmalloc_flags = gfp;
	if (size > PAGE_SIZE) {
		kmalloc_flags |= __GFP_NOWARN;
		if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
			kmalloc_flags |= __GFP_NORETRY;
		kmalloc_flags &= ~__GFP_NOFAIL;
	}
	void *ret = __kmalloc_node_noprof(size, b, kmalloc_flags, node);
	if (ret || size <= PAGE_SIZE)
		return ret;
	if (!gfpflags_allow_blocking(gfp))
		return nullptr;
	if (size > 0x7fffffffUL) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), gfp, PAGE_KERNEL(),
					   VM_ALLOW_HUGE_VMAP, node, __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (!addr)
		return;
	memset(const_cast<void *>(addr), 0, len);
	asm volatile("" : : "r"(addr) : "memory");
	kvfree(addr);
}

void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __vmalloc_node_noprof(bytes, 1, gfp, -1, __builtin_return_address(0));
}

void *__vcalloc_noprof(size_t n, size_t size, gfp_t gfp) { return __vmalloc_array_noprof(n, size, gfp | __GFP_ZERO); }
void *vmalloc_array_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL); }
void *vcalloc_noprof(size_t n, size_t size) { return __vcalloc_noprof(n, size, GFP_KERNEL); }

unsigned long vm_commit_limit()
{
	if (sysctl_overcommit_kbytes)
		return sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	return totalram_pages() * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100;
}

unsigned long vm_memory_committed()
{
	const int v = atomic_read(&vm_committed_as);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

// Whether pages more may be committed; mm_total_pages is the address
// space's mapped size (0 without one).
void vm_unacct_memory(long pages) { atomic_sub(static_cast<int>(pages), &vm_committed_as); }
void vm_acct_memory(long pages) { atomic_add(static_cast<int>(pages), &vm_committed_as); }

int __vm_enough_memory(unsigned long mm_total_pages, long pages, bool cap_sys_admin)
{
	atomic_add(static_cast<int>(pages), &vm_committed_as);
	if (sysctl_overcommit_memory == 1)
		return 0;
	if (sysctl_overcommit_memory == 0) {
		if (pages > static_cast<long>(totalram_pages()))
			goto error;
		return 0;
	}
	{
		long allowed = static_cast<long>(vm_commit_limit());
		if (!cap_sys_admin)
			allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm_total_pages) {
			const long reserve = static_cast<long>(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
			const long share = static_cast<long>(mm_total_pages / 32);
			allowed -= reserve < share ? reserve : share;
		}
		if (static_cast<long>(vm_memory_committed()) < allowed)
			return 0;
	}
error:
	{
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (___ratelimit(&rs, "__vm_enough_memory")) {
			const struct task_struct *t = get_current();
			pr_warn("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n",
				"__vm_enough_memory", t->pid, t->comm, static_cast<unsigned long>(pages) * PAGE_SIZE);
		}
	}
	atomic_sub(static_cast<int>(pages), &vm_committed_as);
	return -ENOMEM;
}

void copy_page(void *to, const void *from) { memcpy(to, from, PAGE_SIZE); }

struct address_space *folio_mapping(struct folio *folio)
{
	if (PageSlab(&folio->page))
		return nullptr;
	const unsigned long mapping = READ_ONCE(folio->page.mapping);
	if (mapping & 3)
		return nullptr;
	return reinterpret_cast<struct address_space *>(mapping);
}

struct anon_vma *folio_anon_vma(const struct folio *folio)
{
	const unsigned long mapping = READ_ONCE(folio->page.mapping);
	if ((mapping & 3) != 1)
		return nullptr;
	return reinterpret_cast<struct anon_vma *>(mapping - 1);
}

void folio_copy(struct folio *dst, struct folio *src)
{
	const unsigned long nr = 1UL << folio_order_of(src);
	for (unsigned long i = 0;;) {
		void *to = kmap_local_page(folio_page(dst, i));
		void *from = kmap_local_page(folio_page(src, i));
		copy_page(to, from);
		kunmap_local_page(from);
		kunmap_local_page(to);
		if (++i == nr)
			break;
		cond_resched();
	}
}

int folio_mc_copy(struct folio *dst, struct folio *src)
{
	folio_copy(dst, src);
	return 0;
}

int memcmp_pages(struct page *page1, struct page *page2)
{
	char *a = static_cast<char *>(kmap_local_page(page1));
	char *b = static_cast<char *>(kmap_local_page(page2));
	const int ret = memcmp(a, b, PAGE_SIZE);
	kunmap_local_page(b);
	kunmap_local_page(a);
	return ret;
}

void mem_dump_obj(void *object)
{
	const char *type;
	if (kmem_dump_obj(object))
		return;
	if (vmalloc_dump_obj(object))
		return;
	if (is_vmalloc_addr(object))
		type = "vmalloc memory";
	else if (__virt_addr_valid(reinterpret_cast<unsigned long>(object)))
		type = "non-slab/vmalloc memory";
	else if (!object)
		type = "NULL pointer";
	else if (object == ZERO_SIZE_PTR)
		type = "zero-size pointer";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

void *kvrealloc_noprof(const void *p, size_t size, gfp_t gfp)
{
	if (is_vmalloc_addr(p))
		return vrealloc_noprof(p, size, gfp);
	gfp_t flags = gfp;
	if (size > PAGE_SIZE) {
		flags |= __GFP_NOWARN;
		if (!(flags & __GFP_RETRY_MAYFAIL))
			flags |= __GFP_NORETRY;
		flags &= ~__GFP_NOFAIL;
	}
	void *n = krealloc_noprof(p, size, flags);
	if (n)
		return n;
	n = __kvmalloc_node_noprof(size, nullptr, gfp, NUMA_NO_NODE);
	if (n && p) {
		memcpy(n, p, ksize(p));
		kfree(p);
	}
	return n;
}

// ---- Copies from user space ----

namespace {
// Buffers copied in from user space have caches of their own.
kmem_buckets *user_buckets;

int __init init_user_buckets()
{
	user_buckets = kmem_buckets_create("memdup_user", 0, 0, 0x7fffffff, nullptr);
	return 0;
}
} // namespace
subsys_initcall(init_user_buckets);

void *memdup_user(const void __user *src, size_t len)
{
	void *p = kmalloc_buckets(user_buckets, len, GFP_USER | __GFP_NOWARN);
	if (!p)
		return ERR_PTR<void>(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR<void>(-EFAULT);
	}
	return p;
}

char *memdup_user_nul(const void __user *src, size_t len)
{
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!p)
		return ERR_PTR<char>(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR<char>(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

void *vmemdup_user(const void __user *src, size_t len)
{
	void *p = kvmalloc(len, GFP_USER);
	if (!p)
		return ERR_PTR<void>(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kvfree(p);
		return ERR_PTR<void>(-EFAULT);
	}
	return p;
}

char *strndup_user(const char __user *s, long n)
{
	const long length = strnlen_user(s, n);
	if (!length)
		return ERR_PTR<char>(-EFAULT);
	if (length > n)
		return ERR_PTR<char>(-EINVAL);
	char *p = static_cast<char *>(memdup_user(s, static_cast<size_t>(length)));
	if (IS_ERR(p))
		return p;
	p[length - 1] = '\0';
	return p;
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kvmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

// ---- Overcommit settings ----

int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// Parse into a copy so a refused value leaves the policy as it was.
	int new_policy = -1;
	struct ctl_table t = *table;
	t.data = &new_policy;
	const int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || new_policy == -1)
		return ret;
	// The committed count is one exact word, so the strict policy needs
	// no per-CPU parts folded in first.
	*static_cast<int *>(table->data) = new_policy;
	mm_compute_batch(new_policy);
	return 0;
}

int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	const int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	const int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

const struct ctl_table util_sysctl_table[] = {
	{"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, overcommit_policy_handler, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
	{"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, overcommit_ratio_handler, nullptr, nullptr,
	 nullptr},
	{"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, overcommit_kbytes_handler,
	 nullptr, nullptr, nullptr},
	{"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax,
	 nullptr, nullptr, nullptr},
	{"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax,
	 nullptr, nullptr, nullptr},
};
const size_t nr_util_sysctls = ARRAY_SIZE(util_sysctl_table);

namespace {
int __init init_vm_util_sysctls()
{
	__register_sysctl_init("vm", util_sysctl_table, "util_sysctl_table", ARRAY_SIZE(util_sysctl_table));
	return 0;
}
} // namespace
subsys_initcall(init_vm_util_sysctls);

// ---- Mappings and locked memory of the current process ----


unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long populate = 0;
	if (mmap_write_lock_killable(mm))
		return static_cast<unsigned long>(-EINTR);
	const unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate, nullptr);
	mmap_write_unlock(mm);
	// An error is one of the last 4095 values; only a mapping is populated.
	if (populate && ret < static_cast<unsigned long>(-MAX_ERRNO))
		__mm_populate(ret, populate, 1);
	return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset)
{
	const unsigned long rounded = (len + PAGE_SIZE - 1) & PAGE_MASK;
	if (offset + rounded < offset)
		return static_cast<unsigned long>(-EINVAL);
	if (offset & ~PAGE_MASK)
		return static_cast<unsigned long>(-EINVAL);
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim)
{
	const unsigned long locked_vm = mm->locked_pages;
	if (inc) {
		if (!bypass_rlim) {
			const unsigned long limit = task_rlimit(task, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
			if (locked_vm + pages > limit || locked_vm + pages < locked_vm)
				return -ENOMEM;
		}
		mm->locked_pages = locked_vm + pages;
	} else {
		// Giving back more than was taken is a caller's bug; the count
		// stops at 0 rather than wrap and refuse every later lock.
		mm->locked_pages = WARN_ON_ONCE(pages > locked_vm) ? 0 : locked_vm - pages;
	}
	return 0;
}

int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc)
{
	if (pages == 0 || !mm)
		return 0;
	mmap_write_lock(mm);
	const int ret = __account_locked_vm(mm, pages, inc, get_current(), capable(CAP_IPC_LOCK));
	mmap_write_unlock(mm);
	return ret;
}

// ---- Randomisation ----

unsigned long randomize_stack_top(unsigned long stack_top)
{
	unsigned long random_variable = 0;
	if (get_current()->flags & PF_RANDOMIZE)
		random_variable = (static_cast<unsigned long>(get_random_u32()) & 0x7ff) << PAGE_SHIFT;
	return ((stack_top + PAGE_SIZE - 1) & PAGE_MASK) - random_variable;
}

bool vma_is_stack_for_current(const struct vm_area_struct *vma)
{
	const unsigned long sp = task_pt_regs(get_current())->sp;
	return vma->start_addr <= sp && sp <= vma->end_addr;
}

void vma_set_file(struct vm_area_struct *vma, struct file *file)
{
	get_file(file);
	struct file *old = vma->file;
	const bool linked = vma_file_linked(vma);
	vma_unlink_file(vma);
	vma->file = file;
	if (linked)
		vma_link_file(vma);
	if (old)
		fput(old);
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	int res = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	if (!mm->arg_end || buflen <= 0)
		goto out_mm;
	{
		spin_lock(&mm->arg_lock);
		const unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
		const unsigned long env_start = mm->env_start, env_end = mm->env_end;
		spin_unlock(&mm->arg_lock);

		unsigned long len = arg_end - arg_start;
		if (len > static_cast<unsigned long>(buflen))
			len = static_cast<unsigned long>(buflen);
		res = access_process_vm(task, arg_start, buffer, static_cast<int>(len), FOLL_FORCE);
		// A process may overwrite its arguments with a longer text that runs
		// on into the environment: then the environment is read too.
		if (res > 0 && buffer[res - 1] != '\0' && len < static_cast<unsigned long>(buflen)) {
			const int text = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
			if (text < res) {
				res = text;
			} else {
				len = env_end - env_start;
				if (len > static_cast<unsigned long>(buflen - res))
					len = static_cast<unsigned long>(buflen - res);
				res += access_process_vm(task, env_start, buffer + res, static_cast<int>(len), FOLL_FORCE);
				res = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
			}
		}
	}
out_mm:
	mmput(mm);
	return res;
}

unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (start & ~PAGE_MASK) {
		const unsigned long diff = PAGE_SIZE - (start & ~PAGE_MASK);
		if (range <= diff)
			return start + diff;
		range -= diff;
		start += diff;
	}
	if (start > ~0UL - range)
		range = ~0UL - start;
	range >>= PAGE_SHIFT;
	if (!range)
		return start;
	return start + (static_cast<unsigned long>(get_random_u32()) % range << PAGE_SHIFT);
}

// ---- Page offlining ----

namespace {
DECLARE_RWSEM(page_offline_rwsem);
}

void page_offline_freeze() { down_read(&page_offline_rwsem); }
void page_offline_thaw() { up_read(&page_offline_rwsem); }
void page_offline_begin() { down_write(&page_offline_rwsem); }
void page_offline_end() { up_write(&page_offline_rwsem); }

bool file_writable_by_caller(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
	return inode_owner_or_capable(idmap, inode) || inode_permission(idmap, inode, ACC_WRITE) == 0;
}
