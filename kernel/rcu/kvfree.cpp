// Freeing kmalloc and vmalloc objects after a grace period without a
// callback per object: pointers are packed 1019 to a page per processor and
// whole pages are freed in bulk once a grace period has passed for them.
// Without a page, objects that embed an rcu_callback are chained through
// it; an object without one makes its caller wait for a grace period.
// A per-processor monitor drains what is ready every 5 seconds, at once
// when a page is full.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/list.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/shrinker.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include "rcu_services.h"
#include "tree.h"

int rcu_min_cached_objs = 5;
int rcu_delay_page_cache_fill_msec = 5000;

namespace {
constexpr unsigned long KVFREE_PAGE_SIZE = 4096;
constexpr int FREE_N_CHANNELS = 2;
constexpr int KFREE_N_BATCHES = 2;
// The monitor's period while nothing fills a page.
constexpr unsigned long KFREE_DRAIN_JIFFIES = 5 * HZ;
// Allocation mask of the page fills: kernel context, no hard retries, no
// emergency reserves, no warning.
constexpr gfp_t KVFREE_PAGE_GFP = static_cast<gfp_t>(0x92cc0);

struct kvfree_bulk_page {
	struct list_head list;
	struct rcu_gp_fullstate gp_snap;
	unsigned long nr_records;
	void *records[];
};
constexpr unsigned long KVFREE_BULK_MAX_ENTR =
	(KVFREE_PAGE_SIZE - sizeof(struct kvfree_bulk_page)) / sizeof(void *);
static_assert(KVFREE_BULK_MAX_ENTR == 1019, "one page holds 1019 pointers");

struct kvfree_cpu_state;

struct kvfree_batch {
	struct rcu_work_item rcu_work; // frees the batch after a grace period
	struct list_head bulk_head_free[FREE_N_CHANNELS];
	struct rcu_callback *head_free;
	struct rcu_gp_fullstate head_free_gp_snap;
	struct kvfree_cpu_state *krcp;
};

struct cached_page {
	struct cached_page *next;
};

struct kvfree_cpu_state {
	struct rcu_callback *head;
	unsigned long head_gp_snap;
	atomic_t head_count;
	struct list_head bulk_head[FREE_N_CHANNELS];
	atomic_t bulk_count[FREE_N_CHANNELS];
	struct kvfree_batch krw_arr[KFREE_N_BATCHES];
	spinlock_word lock;
	struct delayed_work_item monitor_work;
	bool initialized;
	struct delayed_work_item page_cache_work;
	atomic_t backoff_page_cache_fill;
	atomic_t work_in_progress;
	struct hrtimer hrtimer; // starts a refill from atomic context
	struct cached_page *bkvcache;
	int nr_bkv_objs;
};

struct kvfree_cpu_state kfree_rcu_cpu[NR_CPUS];
struct workqueue_struct *rcu_reclaim_wq;

// Where monitors and batches run: "kvfree_rcu_reclaim", or the unbound
// system queue if it could not be created.
struct workqueue_struct *reclaim_wq()
{
	return rcu_reclaim_wq ? rcu_reclaim_wq : system_unbound_wq;
}

// Moves every entry of list to the front of head, leaving list empty.
void kv_list_splice_init(struct list_head *list, struct list_head *head)
{
	if (list_empty(list))
		return;
	list_splice(list, head);
	INIT_LIST_HEAD(list);
}

void kv_list_move(struct list_head *entry, struct list_head *head)
{
	list_del(entry);
	list_add(entry, head);
}

unsigned long krc_count(struct kvfree_cpu_state *krcp)
{
	unsigned long sum = atomic_read(&krcp->head_count);
	for (auto &c : krcp->bulk_count)
		sum += atomic_read(&c);
	return sum;
}

struct kvfree_bulk_page *get_cached_bnode(struct kvfree_cpu_state *krcp)
{
	if (!krcp->nr_bkv_objs)
		return nullptr;
	struct cached_page *p = krcp->bkvcache;
	krcp->bkvcache = p->next;
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs - 1);
	return reinterpret_cast<struct kvfree_bulk_page *>(p);
}

bool put_cached_bnode(struct kvfree_cpu_state *krcp, struct kvfree_bulk_page *bnode)
{
	if (krcp->nr_bkv_objs >= rcu_min_cached_objs)
		return false;
	auto *p = reinterpret_cast<struct cached_page *>(bnode);
	p->next = krcp->bkvcache;
	krcp->bkvcache = p;
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs + 1);
	return true;
}

void kvfree_rcu_bulk(struct kvfree_cpu_state *krcp, struct kvfree_bulk_page *bnode, int idx)
{
	unsigned long flags;

	if (WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&bnode->gp_snap))) {
		// Leaked rather than freed before its grace period ended.
	} else if (idx == 0) {
		kmem_cache_free_bulk(nullptr, bnode->nr_records, bnode->records);
	} else {
		for (unsigned long i = 0; i < bnode->nr_records; i++)
			vfree(bnode->records[i]);
	}
	flags = _raw_spin_lock_irqsave(&krcp->lock);
	bool cached = put_cached_bnode(krcp, bnode);
	_raw_spin_unlock_irqrestore(&krcp->lock, flags);
	if (!cached)
		free_pages(reinterpret_cast<unsigned long>(bnode), 0);
	rcu_tasks_trace_qs_yield();
}

void kvfree_rcu_list(struct rcu_callback *head)
{
	struct rcu_callback *next;

	for (; head; head = next) {
		void *ptr = reinterpret_cast<void *>(head->func);
		unsigned long offset = reinterpret_cast<unsigned long>(head) - reinterpret_cast<unsigned long>(ptr);

		next = head->next;
		if (!WARN_ON_ONCE(offset >= KVFREE_PAGE_SIZE))
			kvfree(ptr);
		rcu_tasks_trace_qs_yield();
	}
}

// Lock held. A full page's worth brings the monitor forward to the next
// tick; otherwise it runs 5 seconds from now, or earlier if already due.
void __schedule_delayed_monitor_work(struct kvfree_cpu_state *krcp)
{
	unsigned long delay = krc_count(krcp) >= KVFREE_BULK_MAX_ENTR ? 1 : KFREE_DRAIN_JIFFIES;

	if (work_pending(&krcp->monitor_work.work)) {
		long delay_left = static_cast<long>(krcp->monitor_work.timer.expires - jiffies);
		if (static_cast<long>(delay) < delay_left)
			mod_delayed_work(reclaim_wq(), &krcp->monitor_work, delay);
		return;
	}
	queue_delayed_work(reclaim_wq(), &krcp->monitor_work, delay);
}

// Lock held. Before the scheduler runs nothing is scheduled:
// kfree_rcu_scheduler_running starts the monitors then.
void schedule_monitor(struct kvfree_cpu_state *krcp)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_RUNNING)
		__schedule_delayed_monitor_work(krcp);
}

bool need_offload_krc(struct kvfree_cpu_state *krcp)
{
	for (auto &h : krcp->bulk_head)
		if (!list_empty(&h))
			return true;
	return !!READ_ONCE(krcp->head);
}

void kfree_rcu_work(struct work_item *work)
{
	struct kvfree_batch *krwp = container_of(work, struct kvfree_batch, rcu_work.work);
	struct kvfree_cpu_state *krcp = krwp->krcp;
	struct list_head bulk_head[FREE_N_CHANNELS];
	struct rcu_callback *head;
	struct rcu_gp_fullstate head_gp_snap;
	unsigned long flags;

	flags = _raw_spin_lock_irqsave(&krcp->lock);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		INIT_LIST_HEAD(&bulk_head[i]);
		kv_list_splice_init(&krwp->bulk_head_free[i], &bulk_head[i]);
	}
	head = krwp->head_free;
	krwp->head_free = nullptr;
	head_gp_snap = krwp->head_free_gp_snap;
	_raw_spin_unlock_irqrestore(&krcp->lock, flags);

	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		struct kvfree_bulk_page *bnode, *n;
		list_for_each_entry_safe(bnode, n, &bulk_head[i], list)
			kvfree_rcu_bulk(krcp, bnode, i);
	}
	if (head && !WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&head_gp_snap)))
		kvfree_rcu_list(head);
}

bool batch_busy(struct kvfree_batch *krwp)
{
	for (auto &h : krwp->bulk_head_free)
		if (!list_empty(&h))
			return true;
	return krwp->head_free != nullptr;
}

bool kvfree_rcu_queue_batch(struct kvfree_cpu_state *krcp)
{
	unsigned long flags;
	bool queued = false;

	flags = _raw_spin_lock_irqsave(&krcp->lock);
	for (auto &krw : krcp->krw_arr) {
		struct kvfree_batch *krwp = &krw;

		if (batch_busy(krwp))
			continue;
		if (!need_offload_krc(krcp))
			break;
		for (int j = 0; j < FREE_N_CHANNELS; j++) {
			if (list_empty(&krwp->bulk_head_free[j])) {
				atomic_set(&krcp->bulk_count[j], 0);
				kv_list_splice_init(&krcp->bulk_head[j], &krwp->bulk_head_free[j]);
			}
		}
		if (!krwp->head_free) {
			krwp->head_free = krcp->head;
			get_state_synchronize_rcu_full(&krwp->head_free_gp_snap);
			atomic_set(&krcp->head_count, 0);
			WRITE_ONCE(krcp->head, nullptr);
		}
		WARN_ON_ONCE(!queue_rcu_work(reclaim_wq(), &krwp->rcu_work));
		queued = true;
		break;
	}
	_raw_spin_unlock_irqrestore(&krcp->lock, flags);
	return queued;
}

void kfree_rcu_monitor(struct work_item *work)
{
	struct kvfree_cpu_state *krcp = container_of(work, struct kvfree_cpu_state, monitor_work.work);
	struct list_head bulk_ready[FREE_N_CHANNELS];
	struct rcu_callback *head_ready = nullptr;
	unsigned long flags;

	// Blocks and chains whose own grace period has passed go at once.
	flags = _raw_spin_lock_irqsave(&krcp->lock);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		struct kvfree_bulk_page *bnode;
		INIT_LIST_HEAD(&bulk_ready[i]);
		// Oldest blocks sit at the tail.
		while (!list_empty(&krcp->bulk_head[i])) {
			bnode = list_last_entry(&krcp->bulk_head[i], struct kvfree_bulk_page, list);
			if (!poll_state_synchronize_rcu_full(&bnode->gp_snap))
				break;
			atomic_sub(static_cast<int>(bnode->nr_records), &krcp->bulk_count[i]);
			kv_list_move(&bnode->list, &bulk_ready[i]);
		}
	}
	if (krcp->head && poll_state_synchronize_rcu(krcp->head_gp_snap)) {
		head_ready = krcp->head;
		atomic_set(&krcp->head_count, 0);
		WRITE_ONCE(krcp->head, nullptr);
	}
	_raw_spin_unlock_irqrestore(&krcp->lock, flags);

	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		struct kvfree_bulk_page *bnode, *n;
		list_for_each_entry_safe(bnode, n, &bulk_ready[i], list)
			kvfree_rcu_bulk(krcp, bnode, i);
	}
	if (head_ready)
		kvfree_rcu_list(head_ready);

	(void)kvfree_rcu_queue_batch(krcp);

	// What is still queued (both batches were busy, or it came meanwhile)
	// waits for the next run.
	flags = _raw_spin_lock_irqsave(&krcp->lock);
	if (need_offload_krc(krcp))
		schedule_monitor(krcp);
	_raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

void fill_page_cache_func(struct work_item *work)
{
	struct kvfree_cpu_state *krcp = container_of(work, struct kvfree_cpu_state, page_cache_work.work);
	int nr_pages = atomic_read(&krcp->backoff_page_cache_fill) ? 1 : rcu_min_cached_objs;

	for (int i = READ_ONCE(krcp->nr_bkv_objs); i < nr_pages; i++) {
		unsigned long page = get_free_pages_noprof(KVFREE_PAGE_GFP, 0);
		if (!page)
			break;
		unsigned long flags = _raw_spin_lock_irqsave(&krcp->lock);
		bool pushed = put_cached_bnode(krcp, reinterpret_cast<struct kvfree_bulk_page *>(page));
		_raw_spin_unlock_irqrestore(&krcp->lock, flags);
		if (!pushed) {
			free_pages(page, 0);
			break;
		}
	}
	atomic_set(&krcp->work_in_progress, 0);
	atomic_set(&krcp->backoff_page_cache_fill, 0);
}

// The caller may hold any lock, the work pools' included: the prompt
// refill is queued from a timer instead.
enum hrtimer_restart schedule_page_work_fn(struct hrtimer *t)
{
	struct kvfree_cpu_state *krcp = container_of(t, struct kvfree_cpu_state, hrtimer);

	queue_delayed_work(system_highpri_wq, &krcp->page_cache_work, 0);
	return HRTIMER_NORESTART;
}

// Lock held. One refill at a time; under memory pressure (the shrinker
// set the back-off flag) it waits and takes a single page.
void run_page_cache_worker(struct kvfree_cpu_state *krcp)
{
	if (!rcu_min_cached_objs || rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
		return;
	if (__atomic_exchange_n(&krcp->work_in_progress.counter, 1, __ATOMIC_SEQ_CST))
		return;
	if (atomic_read(&krcp->backoff_page_cache_fill)) {
		queue_delayed_work(system_unbound_wq, &krcp->page_cache_work,
				   msecs_to_jiffies(static_cast<unsigned int>(rcu_delay_page_cache_fill_msec)));
	} else {
		hrtimer_start(&krcp->hrtimer, 0, HRTIMER_MODE_REL);
	}
}

// Adds ptr to the current processor's newest block of its channel; false
// when no block has room and none can be had.
bool add_ptr_to_bulk_krc_lock(struct kvfree_cpu_state **krcp, unsigned long *flags, void *ptr, bool can_alloc)
{
	int idx = is_vmalloc_addr(ptr) ? 1 : 0;
	struct kvfree_bulk_page *bnode;

	bnode = list_empty(&(*krcp)->bulk_head[idx]) ? nullptr
						      : list_first_entry(&(*krcp)->bulk_head[idx], struct kvfree_bulk_page, list);
	if (!bnode || bnode->nr_records == KVFREE_BULK_MAX_ENTR) {
		bnode = get_cached_bnode(*krcp);
		if (!bnode && can_alloc) {
			_raw_spin_unlock_irqrestore(&(*krcp)->lock, *flags);
			bnode = reinterpret_cast<struct kvfree_bulk_page *>(get_free_pages_noprof(KVFREE_PAGE_GFP, 0));
			*flags = rcu_irq_save();
			*krcp = &kfree_rcu_cpu[smp_processor_id()];
			_raw_spin_lock(&(*krcp)->lock);
		}
		if (!bnode)
			return false;
		bnode->nr_records = 0;
		list_add(&bnode->list, &(*krcp)->bulk_head[idx]);
	}
	bnode->records[bnode->nr_records++] = ptr;
	get_state_synchronize_rcu_full(&bnode->gp_snap);
	atomic_inc(&(*krcp)->bulk_count[idx]);
	return true;
}
} // namespace

void kvfree_call_rcu(struct rcu_callback *head, void *ptr)
{
	unsigned long flags;
	struct kvfree_cpu_state *krcp;
	bool success = false;

	if (!ptr)
		return;
	flags = rcu_irq_save();
	krcp = &kfree_rcu_cpu[smp_processor_id()];
	_raw_spin_lock(&krcp->lock);
	if (krcp->initialized)
		success = add_ptr_to_bulk_krc_lock(&krcp, &flags, ptr, !head);
	if (!success) {
		run_page_cache_worker(krcp);
		if (!head) {
			// No room and no record: wait here and free it ourselves.
			_raw_spin_unlock_irqrestore(&krcp->lock, flags);
			synchronize_rcu();
			kvfree(ptr);
			return;
		}
		head->func = reinterpret_cast<rcu_callback_t>(ptr);
		head->next = krcp->head;
		WRITE_ONCE(krcp->head, head);
		atomic_inc(&krcp->head_count);
		krcp->head_gp_snap = get_state_synchronize_rcu();
	}
	schedule_monitor(krcp);
	_raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

void kvfree_rcu_barrier()
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct kvfree_cpu_state *krcp = &kfree_rcu_cpu[cpu];

		while (need_offload_krc(krcp)) {
			if (kvfree_rcu_queue_batch(krcp))
				break;
			// Both batches busy: let their grace periods and work finish.
			for (auto &krw : krcp->krw_arr)
				flush_rcu_work(&krw.rcu_work);
		}
	}
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct kvfree_cpu_state *krcp = &kfree_rcu_cpu[cpu];

		cancel_delayed_work_sync(&krcp->monitor_work);
		for (auto &krw : krcp->krw_arr)
			flush_rcu_work(&krw.rcu_work);
	}
}

unsigned long kfree_rcu_shrink_count(struct shrinker *, struct shrink_request *)
{
	unsigned long count = 0;

	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct kvfree_cpu_state *krcp = &kfree_rcu_cpu[cpu];
		count += krc_count(krcp) + READ_ONCE(krcp->nr_bkv_objs);
		atomic_set(&krcp->backoff_page_cache_fill, 1);
	}
	return count ? count : count_empty;
}

unsigned long kfree_rcu_shrink_scan(struct shrinker *, struct shrink_request *sc)
{
	unsigned long freed = 0;
	unsigned long nr_to_scan = sc->scan_target;

	for (int cpu = 0; cpu < NR_CPUS && nr_to_scan; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct kvfree_cpu_state *krcp = &kfree_rcu_cpu[cpu];
		unsigned long count = krc_count(krcp);
		unsigned long flags = _raw_spin_lock_irqsave(&krcp->lock);
		struct cached_page *pages = krcp->bkvcache;
		count += krcp->nr_bkv_objs;
		krcp->bkvcache = nullptr;
		WRITE_ONCE(krcp->nr_bkv_objs, 0);
		_raw_spin_unlock_irqrestore(&krcp->lock, flags);
		while (pages) {
			struct cached_page *next = pages->next;
			free_pages(reinterpret_cast<unsigned long>(pages), 0);
			pages = next;
		}
		kfree_rcu_monitor(&krcp->monitor_work.work);
		nr_to_scan -= count < nr_to_scan ? count : nr_to_scan;
		freed += count;
	}
	return freed ? freed : scan_stop;
}

void kfree_rcu_scheduler_running()
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct kvfree_cpu_state *krcp = &kfree_rcu_cpu[cpu];
		if (need_offload_krc(krcp)) {
			unsigned long flags = _raw_spin_lock_irqsave(&krcp->lock);
			schedule_monitor(krcp);
			_raw_spin_unlock_irqrestore(&krcp->lock, flags);
		}
	}
}

void kvfree_rcu_init()
{
	if (rcu_delay_page_cache_fill_msec < 0 || rcu_delay_page_cache_fill_msec > 100000) {
		rcu_delay_page_cache_fill_msec = rcu_delay_page_cache_fill_msec < 0 ? 0 : 100000;
		pr_info("rcu: Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n",
			rcu_delay_page_cache_fill_msec);
	}
	rcu_reclaim_wq = alloc_workqueue("kvfree_rcu_reclaim", WQ_UNBOUND_FLAG | WQ_MEM_RECLAIM_FLAG, 0);
	WARN_ON(!rcu_reclaim_wq);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct kvfree_cpu_state *krcp = &kfree_rcu_cpu[cpu];
		spin_lock_init(&krcp->lock);
		for (int i = 0; i < KFREE_N_BATCHES; i++) {
			INIT_WORK(&krcp->krw_arr[i].rcu_work.work, kfree_rcu_work);
			krcp->krw_arr[i].krcp = krcp;
			for (int j = 0; j < FREE_N_CHANNELS; j++)
				INIT_LIST_HEAD(&krcp->krw_arr[i].bulk_head_free[j]);
		}
		for (int i = 0; i < FREE_N_CHANNELS; i++)
			INIT_LIST_HEAD(&krcp->bulk_head[i]);
		INIT_DELAYED_WORK(&krcp->monitor_work, kfree_rcu_monitor);
		INIT_DELAYED_WORK(&krcp->page_cache_work, fill_page_cache_func);
		hrtimer_init(&krcp->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		krcp->hrtimer.function = schedule_page_work_fn;
		krcp->initialized = true;
	}

	struct shrinker *kfree_rcu_shrinker = shrinker_alloc(0, "rcu-kfree");
	if (!kfree_rcu_shrinker) {
		pr_err("rcu: Failed to allocate kfree_rcu() shrinker!\n");
		return;
	}
	kfree_rcu_shrinker->count_fn = kfree_rcu_shrink_count;
	kfree_rcu_shrinker->scan_fn = kfree_rcu_shrink_scan;
	shrinker_register(kfree_rcu_shrinker);
}
