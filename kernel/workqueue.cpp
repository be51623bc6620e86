// Work queues: items queued on a workqueue run in process context on the
// workers of a pool. Each workqueue reaches its pools through one
// pool_workqueue per execution target: one per CPU for per-CPU queues, one
// shared unbound one otherwise. Pools are shared between workqueues of the
// same priority.
//
// A pool that has no worker yet (start-up, or no kernel threads) keeps its
// items queued; flushing such an item runs the pool's queue up to it in the
// flushing task, as a worker would.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>
#include <kavro/jiffies.h>
#include <x86/io.h>

namespace {
constexpr int NR_STD_WORKER_POOLS = 2; // normal and high priority
constexpr unsigned long WORK_STRUCT_PWQ_SHIFT = 8;
constexpr unsigned long WORK_OFFQ_POOL_SHIFT = 21;

struct worker_pool;

struct worker {
	struct list_head node; // on the pool's idle or busy list
	struct work_item *current_work;
	work_func_t current_func;
	struct task_struct *task;
	struct worker_pool *pool;
	int id;
	bool asleep;
	work_func_t previous_func;
};

struct worker_pool {
	spinlock_t lock;
	int cpu; // -1 for unbound pools
	int id;
	int nice;
	struct list_head ready_items;
	int worker_count;
	int idle_count;
	struct list_head idle_workers;
	struct list_head busy_workers;
	int next_worker_id;
	int running_count; // concurrency-managed workers not sleeping
	bool online;
};

struct alignas(256) pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int refs;
	int active_count;
	struct list_head waiting_items;
	struct list_head wq_node;
	void *raw; // what kmalloc returned
};
static_assert(alignof(struct pool_workqueue) == 256, "pwq addresses keep their low 8 bits clear");
} // namespace

struct workqueue_struct {
	struct list_head pwq_list;
	struct list_head all_node;
	struct mutex mutex;
	int max_active;
	int min_active;
	unsigned int flags;
	char name[WQ_NAME_LEN];
	struct pool_workqueue *pwq_by_cpu[NR_CPUS];
	struct pool_workqueue *unbound_pwq;
};

struct workqueue_struct *system_wq;
struct workqueue_struct *system_percpu_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_dfl_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

namespace {
struct worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
struct worker_pool unbound_pools[NR_STD_WORKER_POOLS];
struct worker_pool *pool_by_id[NR_CPUS * NR_STD_WORKER_POOLS + NR_STD_WORKER_POOLS];
int nr_pool_ids;
LIST_HEAD(workqueue_list);
DEFINE_MUTEX(wq_pool_mutex);
bool workqueues_online;
bool wq_power_efficient = true;
bool early_done;

// The item each task is running, for current_work.
struct worker *worker_of_current();

inline struct pool_workqueue *work_pwq(unsigned long data)
{
	return (data & WORK_HAS_PWQ) ? reinterpret_cast<struct pool_workqueue *>(data & ~0xffUL) : nullptr;
}

inline void set_work_pwq(struct work_item *work, struct pool_workqueue *pwq, unsigned long extra)
{
	__atomic_store_n(&work->data, reinterpret_cast<unsigned long>(pwq) | WORK_PENDING | WORK_HAS_PWQ | extra,
			 __ATOMIC_RELEASE);
}

constexpr unsigned long WORK_OFFQ_DISABLE_SHIFT = 5;
constexpr unsigned long WORK_OFFQ_DISABLE_MAX = 0xffff;

// The disable count of an item that is off queue.
inline unsigned long offq_disable(unsigned long data)
{
	return (data & WORK_HAS_PWQ) ? 0 : (data >> WORK_OFFQ_DISABLE_SHIFT) & WORK_OFFQ_DISABLE_MAX;
}

// Leaves the queue: record the pool and the disable count, clear pending,
// then a full barrier.
inline void set_work_pool_and_clear_pending(struct work_item *work, int pool_id, unsigned long disable = 0)
{
	__atomic_store_n(&work->data,
			 (static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT) |
				 (disable << WORK_OFFQ_DISABLE_SHIFT),
			 __ATOMIC_RELEASE);
	smp_mb();
}

inline void set_work_pool_and_keep_pending(struct work_item *work, int pool_id)
{
	__atomic_store_n(&work->data, (static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT) | WORK_PENDING,
			 __ATOMIC_RELEASE);
	smp_mb();
}

struct worker_pool *get_work_pool(struct work_item *work)
{
	unsigned long data = __atomic_load_n(&work->data, __ATOMIC_ACQUIRE);

	if (data & WORK_HAS_PWQ)
		return work_pwq(data)->pool;
	const unsigned long id = data >> WORK_OFFQ_POOL_SHIFT;
	if (id >= static_cast<unsigned long>(nr_pool_ids))
		return nullptr;
	return pool_by_id[id];
}

struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_item *work)
{
	struct worker *worker;

	list_for_each_entry(worker, &pool->busy_workers, node) {
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	}
	return nullptr;
}

void init_pool(struct worker_pool *pool, int cpu, int nice)
{
	spin_lock_init(&pool->lock);
	pool->cpu = cpu;
	pool->nice = nice;
	INIT_LIST_HEAD(&pool->ready_items);
	INIT_LIST_HEAD(&pool->idle_workers);
	INIT_LIST_HEAD(&pool->busy_workers);
	pool->id = nr_pool_ids;
	pool_by_id[nr_pool_ids++] = pool;
}

// Wakes an idle worker when items are ready and no worker runs; pool lock held.
bool kick_pool(struct worker_pool *pool)
{
	if (list_empty(&pool->idle_workers) || list_empty(&pool->ready_items) || pool->running_count)
		return false;
	struct worker *worker = list_first_entry(&pool->idle_workers, struct worker, node);
	wake_up_process(worker->task);
	return true;
}

void pwq_activate_item(struct pool_workqueue *pwq, struct work_item *work)
{
	list_del(&work->entry);
	list_add_tail(&work->entry, &pwq->pool->ready_items);
	__atomic_fetch_and(&work->data, ~WORK_INACTIVE, __ATOMIC_RELAXED);
	pwq->active_count++;
}

// An item of pwq finished or left the queue: let a waiting one in.
void pwq_dec_nr_active(struct pool_workqueue *pwq)
{
	pwq->active_count--;
	if (!list_empty(&pwq->waiting_items) && pwq->active_count < pwq->wq->max_active)
		pwq_activate_item(pwq, list_first_entry(&pwq->waiting_items, struct work_item, entry));
}

// Runs one item as a worker of its pool would; pool lock held on entry and exit.
void process_one_work(struct worker *worker, struct work_item *work)
{
	struct pool_workqueue *pwq = work_pwq(work->data);
	struct worker_pool *pool = worker->pool;

	list_del_init(&work->entry);
	worker->current_work = work;
	worker->current_func = work->func;
	list_add(&worker->node, &pool->busy_workers);
	set_work_pool_and_clear_pending(work, pool->id);
	spin_unlock_irq(&pool->lock);

	worker->current_func(work);

	spin_lock_irq(&pool->lock);
	list_del_init(&worker->node);
	worker->previous_func = worker->current_func;
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	pwq_dec_nr_active(pwq);
	pwq->refs--;
}

// The running task's worker, if it is one.
struct worker *running_workers[NR_CPUS];

struct worker *worker_of_current() { return running_workers[smp_processor_id()]; }

int worker_thread(void *data)
{
	auto *worker = static_cast<struct worker *>(data);
	struct worker_pool *pool = worker->pool;

	for (;;) {
		spin_lock_irq(&pool->lock);
		if (kthread_should_stop()) {
			list_del_init(&worker->node);
			pool->idle_count--;
			pool->worker_count--;
			spin_unlock_irq(&pool->lock);
			kfree(worker);
			return 0;
		}
		list_del_init(&worker->node);
		pool->idle_count--;
		pool->running_count++;
		while (!list_empty(&pool->ready_items)) {
			struct work_item *work = list_first_entry(&pool->ready_items, struct work_item, entry);
			running_workers[smp_processor_id()] = worker;
			process_one_work(worker, work);
			running_workers[smp_processor_id()] = nullptr;
		}
		pool->running_count--;
		pool->idle_count++;
		list_add(&worker->node, &pool->idle_workers);
		set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&pool->lock);
		schedule();
	}
}

void create_worker(struct worker_pool *pool)
{
	auto *worker = static_cast<struct worker *>(kzalloc(sizeof(struct worker), GFP_KERNEL));
	if (!worker)
		return;
	INIT_LIST_HEAD(&worker->node);
	worker->pool = pool;
	worker->id = pool->next_worker_id++;
	struct task_struct *task;
	if (pool->cpu >= 0)
		task = kthread_create_on_node(worker_thread, worker, -1, "kworker/%d:%d%s", pool->cpu, worker->id,
					      pool->nice < 0 ? "H" : "");
	else
		task = kthread_create_on_node(worker_thread, worker, -1, "kworker/u%d:%d", pool->id, worker->id);
	if (IS_ERR(task)) {
		kfree(worker);
		return;
	}
	worker->task = task;
	spin_lock_irq(&pool->lock);
	pool->worker_count++;
	pool->idle_count++;
	list_add(&worker->node, &pool->idle_workers);
	spin_unlock_irq(&pool->lock);
	wake_up_process(task);
}

struct pool_workqueue *alloc_pwq(struct workqueue_struct *wq, struct worker_pool *pool)
{
	void *raw = kzalloc(sizeof(struct pool_workqueue) + 256, GFP_KERNEL);
	if (!raw)
		return nullptr;
	auto *pwq = reinterpret_cast<struct pool_workqueue *>((reinterpret_cast<unsigned long>(raw) + 255) & ~255UL);
	pwq->raw = raw;
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->refs = 1;
	INIT_LIST_HEAD(&pwq->waiting_items);
	list_add_tail(&pwq->wq_node, &wq->pwq_list);
	return pwq;
}

struct pool_workqueue *select_pwq(struct workqueue_struct *wq, int cpu)
{
	if (wq->flags & WQ_ANY_CPU)
		return wq->unbound_pwq;
	if (cpu == WORK_CPU_ANY || cpu < 0 || cpu >= NR_CPUS)
		cpu = smp_processor_id();
	return wq->pwq_by_cpu[cpu];
}

void __queue_work(int cpu, struct workqueue_struct *wq, struct work_item *work)
{
	if (WARN_ON_ONCE(!wq)) {
		set_work_pool_and_clear_pending(work, WORK_POOL_NONE);
		return;
	}
	// A dying workqueue only takes items queued by its own items.
	if ((wq->flags & (WQ_STATE_DESTROYING | WQ_STATE_DRAINING)) && !worker_of_current()) {
		WARN_ONCE(1, "workqueue: cannot queue %ps on wq %s\n", reinterpret_cast<void *>(work->func), wq->name);
		set_work_pool_and_clear_pending(work, WORK_POOL_NONE);
		return;
	}
	struct pool_workqueue *pwq = select_pwq(wq, cpu);
	struct worker_pool *pool = pwq->pool;

	// Non-reentrancy: an item still running on another pool of this
	// workqueue is queued behind itself there.
	struct worker_pool *last_pool = get_work_pool(work);
	unsigned long flags;
	if (last_pool && last_pool != pool) {
		spin_lock_irqsave(&last_pool->lock, flags);
		struct worker *worker = find_worker_executing_work(last_pool, work);
		spin_unlock_irqrestore(&last_pool->lock, flags);
		if (worker) {
			struct pool_workqueue *p;
			list_for_each_entry(p, &wq->pwq_list, wq_node) {
				if (p->pool == last_pool) {
					pwq = p;
					pool = last_pool;
					break;
				}
			}
		}
	}
	spin_lock_irqsave(&pool->lock, flags);
	pwq->refs++;
	if (pwq->active_count < wq->max_active) {
		set_work_pwq(work, pwq, 0);
		list_add_tail(&work->entry, &pool->ready_items);
		pwq->active_count++;
		kick_pool(pool);
	} else {
		set_work_pwq(work, pwq, WORK_INACTIVE);
		list_add_tail(&work->entry, &pwq->waiting_items);
	}
	spin_unlock_irqrestore(&pool->lock, flags);
}

// Takes a pending item off its queue, keeping pending set for the caller.
// 1: it was queued and is now owned; 0: it was idle and is now owned;
// -1: somebody else owns it, retry.
int try_to_grab_pending(struct work_item *work, bool is_dwork)
{
	if (is_dwork) {
		struct delayed_work_item *dwork = to_delayed_work(work);
		if (timer_delete(&dwork->timer))
			return 1;
	}
	if (!test_and_set_bit(0, &work->data))
		return 0;
	struct worker_pool *pool = get_work_pool(work);
	if (!pool)
		return -1;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	struct pool_workqueue *pwq = work_pwq(__atomic_load_n(&work->data, __ATOMIC_ACQUIRE));
	if (pwq && pwq->pool == pool) {
		const bool inactive = work->data & WORK_INACTIVE;
		list_del_init(&work->entry);
		if (!inactive)
			pwq_dec_nr_active(pwq);
		pwq->refs--;
		set_work_pool_and_keep_pending(work, pool->id);
		spin_unlock_irqrestore(&pool->lock, flags);
		return 1;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return -1;
}

// Runs pool's items in this task until target has run (or the pool is empty).
void run_pool_inline(struct worker_pool *pool, struct work_item *target)
{
	struct worker pseudo = {};

	INIT_LIST_HEAD(&pseudo.node);
	pseudo.pool = pool;
	spin_lock_irq(&pool->lock);
	while (!list_empty(&pool->ready_items)) {
		struct work_item *work = list_first_entry(&pool->ready_items, struct work_item, entry);
		const bool last = work == target;
		struct worker *saved = running_workers[smp_processor_id()];
		running_workers[smp_processor_id()] = &pseudo;
		process_one_work(&pseudo, work);
		running_workers[smp_processor_id()] = saved;
		if (last)
			break;
	}
	spin_unlock_irq(&pool->lock);
}

struct wq_barrier {
	struct work_item work;
	struct completion done;
};

void wq_barrier_func(struct work_item *work)
{
	auto *barr = container_of(work, struct wq_barrier, work);
	complete(&barr->done);
}

bool pool_has_workers(struct worker_pool *pool) { return pool->worker_count > 0; }

// Waits until work has run, if it is queued or running: true when it was.
bool __flush_work(struct work_item *work)
{
	struct worker_pool *pool = get_work_pool(work);
	if (!pool)
		return false;
	spin_lock_irq(&pool->lock);
	struct pool_workqueue *pwq = work_pwq(work->data);
	struct worker *worker = find_worker_executing_work(pool, work);
	const bool queued = pwq && pwq->pool == pool;
	if (!queued && !worker) {
		spin_unlock_irq(&pool->lock);
		return false;
	}
	if (worker && worker == worker_of_current()) {
		// Flushing oneself would never end.
		spin_unlock_irq(&pool->lock);
		WARN_ONCE(1, "workqueue: %ps flushes itself\n", reinterpret_cast<void *>(work->func));
		return false;
	}
	if (!pool_has_workers(pool)) {
		spin_unlock_irq(&pool->lock);
		if (queued) {
			// A waiting item must become active first.
			while (work->data & WORK_INACTIVE) {
				struct work_item *first = list_first_entry(&pool->ready_items, struct work_item, entry);
				if (list_empty(&pool->ready_items))
					break;
				run_pool_inline(pool, first);
			}
			run_pool_inline(pool, work);
		}
		return true;
	}
	struct wq_barrier barr;
	INIT_WORK(&barr.work, wq_barrier_func);
	init_completion(&barr.done);
	if (queued) {
		// Right behind the item, in the same list: a waiting barrier is
		// counted as active only when it is let in.
		const unsigned long inactive = work->data & WORK_INACTIVE;
		barr.work.data = reinterpret_cast<unsigned long>(pwq) | WORK_PENDING | WORK_HAS_PWQ | inactive;
		pwq->refs++;
		if (!inactive)
			pwq->active_count++;
		list_add(&barr.work.entry, &work->entry);
	} else {
		struct pool_workqueue *wpwq = nullptr;
		struct workqueue_struct *wq;
		list_for_each_entry(wq, &workqueue_list, all_node) {
			struct pool_workqueue *p;
			list_for_each_entry(p, &wq->pwq_list, wq_node) {
				if (p->pool == pool) {
					wpwq = p;
					break;
				}
			}
			if (wpwq)
				break;
		}
		barr.work.data = reinterpret_cast<unsigned long>(wpwq) | WORK_PENDING | WORK_HAS_PWQ;
		wpwq->refs++;
		wpwq->active_count++;
		list_add(&barr.work.entry, &pool->ready_items);
	}
	kick_pool(pool);
	spin_unlock_irq(&pool->lock);
	wait_for_completion(&barr.done);
	return true;
}

// Takes the item back; with disable its disable count goes up by one for
// good, with sync only while a running instance is waited for.
bool __cancel_work(struct work_item *work, bool is_dwork, bool sync, bool disable)
{
	int ret;

	while ((ret = try_to_grab_pending(work, is_dwork)) < 0)
		cpu_relax();
	struct worker_pool *pool = get_work_pool(work);
	const int pool_id = pool ? pool->id : WORK_POOL_NONE;
	unsigned long count = offq_disable(work->data);
	if (disable) {
		if (WARN_ON_ONCE(count == WORK_OFFQ_DISABLE_MAX))
			disable = false;
		else
			count++;
	}
	set_work_pool_and_clear_pending(work, pool_id, sync && !disable ? count + 1 : count);
	if (sync) {
		__flush_work(work);
		if (!disable)
			set_work_pool_and_clear_pending(work, pool_id, count);
	}
	return ret;
}

void destroy_pwqs(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq, *n;

	list_for_each_entry_safe(pwq, n, &wq->pwq_list, wq_node) {
		list_del(&pwq->wq_node);
		kfree(pwq->raw);
	}
}
} // namespace

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_item *work)
{
	unsigned long flags = irqflags::save();
	bool ret = false;

	if (!test_and_set_bit(0, &work->data)) {
		if (offq_disable(work->data)) {
			// Disabled: give the pending bit back untouched.
			clear_bit(0, &work->data);
		} else {
			__queue_work(cpu, wq, work);
			ret = true;
		}
	}
	irqflags::restore(flags);
	return ret;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_item *work)
{
	return queue_work_on(WORK_CPU_ANY, wq, work);
}

void delayed_work_timer_fn(struct timer_list *t)
{
	auto *dwork = container_of(t, struct delayed_work_item, timer);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

namespace {
void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			  unsigned long delay)
{
	dwork->wq = wq;
	dwork->cpu = cpu;
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	mod_timer(&dwork->timer, jiffies + delay);
}
} // namespace

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			   unsigned long delay)
{
	unsigned long flags = irqflags::save();
	bool ret = false;

	if (!test_and_set_bit(0, &dwork->work.data)) {
		if (offq_disable(dwork->work.data)) {
			clear_bit(0, &dwork->work.data);
		} else {
			__queue_delayed_work(cpu, wq, dwork, delay);
			ret = true;
		}
	}
	irqflags::restore(flags);
	return ret;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			 unsigned long delay)
{
	int ret;

	while ((ret = try_to_grab_pending(&dwork->work, true)) < 0)
		cpu_relax();
	unsigned long flags = irqflags::save();
	__queue_delayed_work(cpu, wq, dwork, delay);
	irqflags::restore(flags);
	return ret;
}

namespace {
void rcu_work_rcufn(struct rcu_callback *rcu)
{
	auto *rwork = container_of(rcu, struct rcu_work_item, rcu);
	__queue_work(WORK_CPU_ANY, rwork->wq, &rwork->work);
}
} // namespace

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work_item *rwork)
{
	if (test_and_set_bit(0, &rwork->work.data))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}

bool flush_work(struct work_item *work) { return __flush_work(work); }

bool flush_delayed_work(struct delayed_work_item *dwork)
{
	unsigned long flags = irqflags::save();
	if (timer_delete(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	irqflags::restore(flags);
	return flush_work(&dwork->work);
}

bool cancel_work(struct work_item *work) { return __cancel_work(work, false, false, false); }
bool cancel_work_sync(struct work_item *work) { return __cancel_work(work, false, true, false); }
bool cancel_delayed_work(struct delayed_work_item *dwork) { return __cancel_work(&dwork->work, true, false, false); }
bool cancel_delayed_work_sync(struct delayed_work_item *dwork)
{
	return __cancel_work(&dwork->work, true, true, false);
}
bool disable_work(struct work_item *work) { return __cancel_work(work, false, false, true); }
bool disable_work_sync(struct work_item *work) { return __cancel_work(work, false, true, true); }
bool disable_delayed_work(struct delayed_work_item *dwork) { return __cancel_work(&dwork->work, true, false, true); }
bool disable_delayed_work_sync(struct delayed_work_item *dwork)
{
	return __cancel_work(&dwork->work, true, true, true);
}

bool enable_work(struct work_item *work)
{
	unsigned long flags = irqflags::save();
	int ret;
	while ((ret = try_to_grab_pending(work, false)) < 0)
		cpu_relax();
	struct worker_pool *pool = get_work_pool(work);
	unsigned long count = offq_disable(work->data);
	if (!WARN_ON_ONCE(count == 0))
		count--;
	set_work_pool_and_clear_pending(work, pool ? pool->id : WORK_POOL_NONE, count);
	irqflags::restore(flags);
	return count == 0;
}

bool enable_delayed_work(struct delayed_work_item *dwork) { return enable_work(&dwork->work); }

bool work_busy_running(struct work_item *work)
{
	struct worker_pool *pool = get_work_pool(work);
	if (!pool)
		return false;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	bool running = find_worker_executing_work(pool, work);
	spin_unlock_irqrestore(&pool->lock, flags);
	return running;
}

struct work_item *current_work(void)
{
	struct worker *worker = worker_of_current();
	return worker ? worker->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void) { return false; }

namespace {
// The item of pwq that finishes last among those queued or running now: the
// last waiting one, else the last ready one, else a running one.
struct work_item *last_item_of(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct work_item *last = nullptr, *w;

	if (!list_empty(&pwq->waiting_items))
		return list_last_entry(&pwq->waiting_items, struct work_item, entry);
	list_for_each_entry(w, &pool->ready_items, entry) {
		if (work_pwq(w->data) == pwq)
			last = w;
	}
	if (last)
		return last;
	struct worker *worker;
	list_for_each_entry(worker, &pool->busy_workers, node) {
		if (worker->current_work && worker->pool == pool)
			return worker->current_work;
	}
	return nullptr;
}

// Waits for what each pwq holds now; items queued later are not waited for.
// Returns whether anything was waited for.
bool flush_queued(struct workqueue_struct *wq)
{
	bool waited = false;
	struct pool_workqueue *pwq;

	list_for_each_entry(pwq, &wq->pwq_list, wq_node) {
		spin_lock_irq(&pwq->pool->lock);
		struct work_item *last = last_item_of(pwq);
		spin_unlock_irq(&pwq->pool->lock);
		if (last && __flush_work(last))
			waited = true;
	}
	return waited;
}

bool wq_is_empty(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool empty = true;

	list_for_each_entry(pwq, &wq->pwq_list, wq_node) {
		spin_lock_irq(&pwq->pool->lock);
		if (pwq->active_count || !list_empty(&pwq->waiting_items))
			empty = false;
		spin_unlock_irq(&pwq->pool->lock);
	}
	return empty;
}

int clamp_max_active(int max_active, const char *name)
{
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE) {
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
		return max_active < 1 ? 1 : WQ_MAX_ACTIVE;
	}
	return max_active;
}
} // namespace

void __flush_workqueue(struct workqueue_struct *wq) { flush_queued(wq); }

void drain_workqueue(struct workqueue_struct *wq)
{
	mutex_lock(&wq->mutex);
	wq->flags |= WQ_STATE_DRAINING;
	mutex_unlock(&wq->mutex);
	// Items may queue chained items: flush until nothing is left.
	while (!wq_is_empty(wq))
		flush_queued(wq);
	mutex_lock(&wq->mutex);
	wq->flags &= ~WQ_STATE_DRAINING;
	mutex_unlock(&wq->mutex);
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	if (flags & WQ_BH_CONTEXT) {
		if (WARN_ON_ONCE((flags & ~(WQ_BH_CONTEXT | WQ_HIGH_PRIORITY)) || max_active))
			return nullptr;
		// Bottom-half pools are not built: such queues run on the normal pools.
	}
	if ((flags & WQ_POWER_SAVING) && wq_power_efficient)
		flags |= WQ_ANY_CPU;
	auto *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(struct workqueue_struct), GFP_KERNEL));
	if (!wq)
		return nullptr;
	va_list args;
	va_start(args, max_active);
	int len = vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);
	if (len >= WQ_NAME_LEN)
		pr_warn_once("workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);
	if (flags & WQ_BH_CONTEXT) {
		max_active = 2147483647;
	} else {
		if (!max_active)
			max_active = WQ_DFL_ACTIVE;
		max_active = clamp_max_active(max_active, wq->name);
	}
	wq->max_active = max_active;
	wq->min_active = max_active < 8 ? max_active : 8;
	wq->flags = flags;
	__mutex_init(&wq->mutex, "&wq->mutex", nullptr);
	INIT_LIST_HEAD(&wq->pwq_list);
	INIT_LIST_HEAD(&wq->all_node);

	const int prio = (flags & WQ_HIGH_PRIORITY) ? 1 : 0;
	mutex_lock(&wq_pool_mutex);
	if (flags & WQ_ANY_CPU) {
		wq->unbound_pwq = alloc_pwq(wq, &unbound_pools[prio]);
		if (!wq->unbound_pwq)
			goto fail;
	} else {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			wq->pwq_by_cpu[cpu] = alloc_pwq(wq, &cpu_worker_pools[cpu][prio]);
			if (!wq->pwq_by_cpu[cpu])
				goto fail;
		}
	}
	list_add_tail(&wq->all_node, &workqueue_list);
	mutex_unlock(&wq_pool_mutex);
	return wq;
fail:
	destroy_pwqs(wq);
	mutex_unlock(&wq_pool_mutex);
	kfree(wq);
	return nullptr;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	mutex_lock(&wq->mutex);
	wq->flags |= WQ_STATE_DESTROYING;
	mutex_unlock(&wq->mutex);
	drain_workqueue(wq);
	mutex_lock(&wq_pool_mutex);
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwq_list, wq_node) {
		if (pwq->refs > 1 || pwq->active_count || !list_empty(&pwq->waiting_items)) {
			WARN(1, "%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
			mutex_unlock(&wq_pool_mutex);
			return;
		}
	}
	list_del(&wq->all_node);
	mutex_unlock(&wq_pool_mutex);
	destroy_pwqs(wq);
	kfree(wq);
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & WQ_STATE_ORDERED))
		return;
	max_active = clamp_max_active(max_active, wq->name);
	mutex_lock(&wq->mutex);
	wq->max_active = max_active;
	if (wq->min_active > max_active)
		wq->min_active = max_active;
	mutex_unlock(&wq->mutex);
}

void workqueue_set_min_active(struct workqueue_struct *wq, int min_active)
{
	if (WARN_ON((wq->flags & (WQ_ANY_CPU | WQ_STATE_ORDERED)) != WQ_ANY_CPU))
		return;
	mutex_lock(&wq->mutex);
	wq->min_active = min_active < 0 ? 0 : (min_active > wq->max_active ? wq->max_active : min_active);
	mutex_unlock(&wq->mutex);
}

namespace {
struct work_for_cpu {
	struct work_item work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

void work_for_cpu_fn(struct work_item *work)
{
	auto *wfc = container_of(work, struct work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}
} // namespace

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *)
{
	struct work_for_cpu wfc = {};

	INIT_WORK(&wfc.work, work_for_cpu_fn);
	wfc.fn = fn;
	wfc.arg = arg;
	queue_work_on(cpu, system_percpu_wq, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

int schedule_on_each_cpu(work_func_t func)
{
	auto *works = static_cast<struct work_item *>(kzalloc(NR_CPUS * sizeof(struct work_item), GFP_KERNEL));
	if (!works)
		return -ENOMEM;
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		queue_work_on(cpu, system_percpu_wq, &works[cpu]);
	}
	for_each_online_cpu(cpu)
		flush_work(&works[cpu]);
	cpus_read_unlock();
	kfree(works);
	return 0;
}

void workqueue_init_early(void)
{
	if (early_done)
		return;
	early_done = true;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
			init_pool(&cpu_worker_pools[cpu][i], cpu, i ? -20 : 0);
	}
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
		init_pool(&unbound_pools[i], -1, i ? -20 : 0);
	system_wq = alloc_workqueue("events", 0, 0);
	system_percpu_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGH_PRIORITY, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_ANY_CPU, WQ_MAX_ACTIVE);
	system_dfl_wq = alloc_workqueue("events_unbound", WQ_ANY_CPU, WQ_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZER, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_SAVING, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_pwr_efficient", WQ_FREEZER | WQ_POWER_SAVING, 0);
	BUG_ON(!system_wq || !system_percpu_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_dfl_wq || !system_freezable_wq || !system_power_efficient_wq ||
	       !system_freezable_power_efficient_wq);
}

void workqueue_init(void)
{
	unsigned int cpu;

	mutex_lock(&wq_pool_mutex);
	for_each_online_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			cpu_worker_pools[cpu][i].online = true;
			create_worker(&cpu_worker_pools[cpu][i]);
		}
	}
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
		create_worker(&unbound_pools[i]);
	workqueues_online = true;
	mutex_unlock(&wq_pool_mutex);
}

void workqueue_init_topology(void) {}

int workqueue_prepare_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		if (workqueues_online && !cpu_worker_pools[cpu][i].worker_count)
			create_worker(&cpu_worker_pools[cpu][i]);
	}
	return 0;
}

int workqueue_online_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
		cpu_worker_pools[cpu][i].online = true;
	return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
		cpu_worker_pools[cpu][i].online = false;
	return 0;
}

// Concurrency management: the scheduler tells a pool when one of its
// workers blocks or runs again, so that another one is woken only while
// none runs.
void wq_worker_sleeping(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));

	if (!worker || worker->asleep)
		return;
	worker->asleep = true;
	struct worker_pool *pool = worker->pool;
	spin_lock_irq(&pool->lock);
	if (worker->current_work) {
		pool->running_count--;
		kick_pool(pool);
	}
	spin_unlock_irq(&pool->lock);
}

void wq_worker_running(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));

	if (!worker || !worker->asleep)
		return;
	if (worker->current_work)
		worker->pool->running_count++;
	worker->asleep = false;
}

void wq_worker_tick(struct task_struct *task) {}

work_func_t wq_worker_last_func(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	return worker ? worker->previous_func : nullptr;
}
