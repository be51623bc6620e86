// Host versions of the work queue, sleeping lock, wait queues, per-processor
// areas and the other services that the hash table, scalable bitmap and
// FIFOs call. Weak, so that the real routines take over once they are part
// of the library.
#include <stdarg.h>

#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/list.h>
#include <kavro/math.h>
#include <kavro/mutex.h>
#include <kavro/percpu.h>
#include <kavro/random.h>
#include <kavro/scatterlist.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include <x86/io.h>
#include "hashq_services.h"
#include "host_layer.h"

namespace {
LIST_HEAD(work_list);
long work_queued;
int work_cpu = -1;
long percpu_areas;
long resched_points;
void (*resched_hook)(void *);
void *resched_arg;

// The per-processor pool: one unit per processor, carved in 16-byte
// granules; the first granule of an area records its length.
constexpr unsigned int PCPU_UNIT = 64 * 1024;
constexpr unsigned int PCPU_GRANULE = 16;
constexpr unsigned int PCPU_GRANULES = PCPU_UNIT / PCPU_GRANULE;
__aligned(64) unsigned char pcpu_pool[NR_CPUS][PCPU_UNIT];
DECLARE_BITMAP(pcpu_used, PCPU_GRANULES);
unsigned short pcpu_len[PCPU_GRANULES];
struct workqueue_struct_standin {
	int unused;
} system_percpu_wq_standin;
} // namespace

__weak struct workqueue_struct *system_percpu_wq = reinterpret_cast<struct workqueue_struct *>(&system_percpu_wq_standin);

__weak bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_item *work)
{
	if (test_and_set_bit(0, &work->data))
		return false;
	list_add_tail(&work->entry, &work_list);
	work_queued++;
	work_cpu = cpu;
	return true;
}

__weak bool cancel_work_sync(struct work_item *work)
{
	if (!test_and_clear_bit(0, &work->data))
		return false;
	list_del_init(&work->entry);
	work_queued--;
	return true;
}

namespace {
void run_one(struct work_item *work)
{
	list_del_init(&work->entry);
	work_queued--;
	clear_bit(0, &work->data);
	work->func(work);
}
} // namespace

__weak bool flush_work(struct work_item *work)
{
	if (!work_pending(work))
		return false;
	run_one(work);
	return true;
}

namespace host {
long run_pending_work(long limit)
{
	long ran = 0;

	while (!list_empty(&work_list) && (!limit || ran < limit)) {
		run_one(list_first_entry(&work_list, struct work_item, entry));
		ran++;
	}
	return ran;
}
long pending_work() { return work_queued; }
int last_work_cpu() { return work_cpu; }
long percpu_live() { return percpu_areas; }
long cond_resched_count() { return resched_points; }
void set_cond_resched_hook(void (*hook)(void *arg), void *arg)
{
	resched_hook = hook;
	resched_arg = arg;
}
} // namespace host

__weak int __cond_resched(void)
{
	resched_points++;
	if (resched_hook)
		resched_hook(resched_arg);
	return 0;
}

__weak void __mutex_init(struct mutex *lock, const char *name, void *key)
{
	atomic_long_set(&lock->owner, 0);
	spin_lock_init(&lock->list_lock);
	lock->spin_queue = 0;
	INIT_LIST_HEAD(&lock->waiters);
}

// Test threads spin until the owner lets go.
__weak void mutex_lock(struct mutex *lock)
{
	long unlocked = 0;

	while (!atomic_long_try_cmpxchg(&lock->owner, &unlocked, 0x100)) {
		unlocked = 0;
		cpu_relax();
	}
}

__weak int mutex_trylock(struct mutex *lock)
{
	long unlocked = 0;
	return atomic_long_try_cmpxchg(&lock->owner, &unlocked, 0x100);
}

__weak void mutex_unlock(struct mutex *lock)
{
	WARN_ON(atomic_long_xchg(&lock->owner, 0) == 0);
}

unsigned long __per_cpu_offset[NR_CPUS] __weak = {0, PCPU_UNIT, 2 * PCPU_UNIT, 3 * PCPU_UNIT};

__weak void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	if (host::alloc_should_fail() || !size || size > PCPU_UNIT)
		return nullptr;
	unsigned int n = DIV_ROUND_UP(size, PCPU_GRANULE);
	unsigned int step = align > PCPU_GRANULE ? align / PCPU_GRANULE : 1;
	unsigned long start = bitmap_find_next_zero_area(pcpu_used, PCPU_GRANULES, 0, n, step - 1);

	if (start >= PCPU_GRANULES)
		return nullptr;
	bitmap_set(pcpu_used, start, n);
	pcpu_len[start] = n;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		memset(&pcpu_pool[cpu][start * PCPU_GRANULE], 0, n * PCPU_GRANULE);
	percpu_areas++;
	return &pcpu_pool[0][start * PCPU_GRANULE];
}

__weak void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	unsigned long start = (static_cast<unsigned char *>(ptr) - &pcpu_pool[0][0]) / PCPU_GRANULE;

	BUG_ON(start >= PCPU_GRANULES || !pcpu_len[start]);
	bitmap_clear(pcpu_used, start, pcpu_len[start]);
	pcpu_len[start] = 0;
	percpu_areas--;
}

// __GFP_NOFAIL requests retry past injected failures.
__weak void *__kvmalloc_node_noprof(size_t size, kmem_buckets *, gfp_t gfp, int node)
{
	void *p;

	do
		p = kmalloc(size, gfp);
	while (!p && (gfp & __GFP_NOFAIL));
	return p;
}

__weak void kvfree(const void *addr) { kfree(addr); }

// There is no page descriptor array on the host: a page is named by its
// page-aligned address.
__weak struct page *virt_to_page(const void *addr)
{
	return reinterpret_cast<struct page *>(reinterpret_cast<unsigned long>(addr) & PAGE_MASK);
}
