// Work queues: items queued on a workqueue run in process context on the
// workers of a pool. Each workqueue reaches its pools through one
// pool_workqueue per execution target: one per CPU for per-CPU queues, one
// shared unbound one otherwise. Pools are shared between workqueues of the
// same priority.
//
// Per-CPU pools are concurrency-managed: the scheduler tells the pool when
// one of its workers blocks or runs again, and the pool wakes an idle
// worker only while none of its managed workers runs. A worker that finds
// no idle worker left before it starts on the ready items first creates
// one, so that a sleeping item always leaves somebody to run the next.
// Items that hog the processor are noticed on the tick and taken out of
// the count. Idle workers beyond the first two are culled after 300 s.
//
// A pool that has no worker yet (start-up, or no kernel threads) keeps its
// items queued; flushing such an item runs the pool's queue up to it in the
// flushing task, as a worker would.
#define MODULE_PARAM_PREFIX "workqueue."
#include <kavro/bug.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/ktime.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/workqueue.h>
#include <kavro/workqueue_internal.h>
#include <kavro/jiffies.h>
#include <x86/io.h>

namespace {
constexpr int NR_STD_WORKER_POOLS = 2; // normal and high priority
constexpr int WQ_DFL_MIN_ACTIVE = 8;
constexpr unsigned long WORK_STRUCT_PWQ_SHIFT = 8;
constexpr unsigned long WORK_OFFQ_POOL_SHIFT = 21;
// While an item is queued, its flush colour.
constexpr unsigned long WORK_COLOUR_SHIFT = 4;
constexpr int WORK_NR_COLOURS = 16;

// Pool flags.
constexpr unsigned int POOL_SOFTIRQ = 0x1;
constexpr unsigned int POOL_MANAGER_BUSY = 0x2;
constexpr unsigned int POOL_OFFLINE = 0x4;

// Worker flags. A worker with any flag of the unmanaged set does not count
// in its pool's running_count.
constexpr unsigned int WORKER_DYING = 0x2;
constexpr unsigned int WORKER_IDLING = 0x4;
constexpr unsigned int WORKER_PREPARING = 0x8;
constexpr unsigned int WORKER_CPU_HEAVY = 0x40;
constexpr unsigned int WORKER_NOT_BOUND = 0x80;
constexpr unsigned int WORKER_REBINDING = 0x100;
constexpr unsigned int WORKER_UNMANAGED_MASK = WORKER_PREPARING | WORKER_CPU_HEAVY | WORKER_NOT_BOUND | WORKER_REBINDING;
static_assert(WORKER_UNMANAGED_MASK == 0x1c8);

constexpr unsigned long IDLE_WORKER_TIMEOUT = 30000; // jiffies: 300 s
constexpr unsigned long CREATE_COOLDOWN = 100;       // jiffies between failed creations
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr int KEEP_IDLE_WORKERS = 2;
constexpr int WORKER_ID_LEN = 10 + WQ_NAME_LEN;
constexpr int BUSY_TABLE_BITS = 6;
constexpr int BUSY_TABLE_SIZE = 1 << BUSY_TABLE_BITS;
constexpr int RUNNING_COLOUR_NONE = 2147483647;
constexpr u64 TICK_USEC = 1000000 / HZ;

// The per-pwq counters.
enum pwq_stat {
	stat_started,
	stat_completed,
	stat_cpu_time_us,
	stat_cpu_heavy,
	stat_concurrency_wakeups,
	stat_repatriated,
	stat_mayday,
	stat_rescued,
	NR_PWQ_STATS,
};

struct worker_pool;
struct pool_workqueue;

struct worker {
	// On the pool's idle_workers while idle, on a busy_table bucket while
	// running an item.
	struct list_head entry;
	struct work_item *running_item;
	work_func_t running_func;
	struct pool_workqueue *running_pwq;
	u64 run_start_ns; // the task's run time at the item's start or the last wake-up
	int running_colour;
	int asleep; // written only by the worker's own task
	work_func_t previous_func;
	struct list_head assigned_items;
	struct task_struct *task; // null for a worker borrowed by a flushing task
	struct worker_pool *pool;
	struct list_head node; // on the pool's attached_workers
	unsigned long idle_since;
	unsigned int flags;
	int id;
	char description[WQ_NAME_LEN];
};

struct worker_pool {
	spinlock_t lock;
	int cpu;  // -1 for unbound pools
	int node; // memory node, -1 when none
	int id;
	unsigned int flags;
	unsigned long last_progress;
	int running_count; // concurrency-managed workers not sleeping
	struct list_head ready_items;
	int worker_count;
	int idle_count;
	struct list_head idle_workers; // most recently idled first
	struct timer_list idle_check_timer;
	struct work_item cull_item;
	struct list_head busy_table[BUSY_TABLE_SIZE];
	struct worker *manager;
	struct list_head attached_workers;
	struct ida worker_ids;
	int nice;
	struct cpumask cpumask; // where the workers may run
};

struct alignas(256) pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int queue_colour;    // the colour of newly queued items
	int flushing_colour; // the colour being flushed, -1 when none
	int refs;
	int in_flight_by_colour[WORK_NR_COLOURS]; // items queued or running
	bool held; // no waiting item is activated while set
	int active_count;
	struct list_head waiting_items;
	struct list_head limit_wait_node; // on the node limit's waiting_pwqs
	struct list_head wq_node;
	u64 counters[NR_PWQ_STATS];
	void *raw; // what kmalloc returned
};
static_assert(alignof(struct pool_workqueue) == 256, "pwq addresses keep their low 8 bits clear");

// An unbound workqueue's share of its active limit on one memory node.
// Slots are taken without the lock; pwqs that found none wait on
// waiting_pwqs and are served in turn as slots come free.
struct node_active_limit {
	int limit;
	int count; // atomic
	spinlock_t lock; // nests inside pool locks
	struct list_head waiting_pwqs;
};
// Node 0, then the entry of pools on no node.
constexpr int NR_NODE_LIMITS = 2;
} // namespace

// One task flushing a workqueue: it waits until no item of its colour is
// left in flight.
struct flush_waiter {
	struct list_head list;
	int flush_colour; // -1 before a colour is given
	struct completion done;
};

struct workqueue_struct {
	struct list_head pwq_list;
	struct list_head all_node;
	struct mutex mutex;
	// Flushing, under the mutex: new items get queue_colour; the flush of
	// flushing_colour, driven by leading_flusher, waits for
	// pwqs_left_to_flush pwqs. Flushers of later colours wait in
	// waiting_flushers, those that found no free colour in
	// overflow_flushers.
	int queue_colour;
	int flushing_colour;
	int pwqs_left_to_flush;
	struct flush_waiter *leading_flusher;
	struct list_head waiting_flushers;
	struct list_head overflow_flushers;
	int drain_depth; // drains in progress (mutex)
	int max_active;
	int min_active;
	int requested_max_active; // (mutex)
	int requested_min_active; // (mutex)
	unsigned int flags;
	char name[WQ_NAME_LEN];
	// Unbound queues: the pwq every CPU's items go to, which covers all
	// allowed CPUs, and the limits per node.
	struct pool_workqueue *fallback_pwq;
	struct node_active_limit *node_limits;
	struct pool_workqueue *pwq_by_cpu[NR_CPUS];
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
struct workqueue_struct *system_bh_wq;
struct workqueue_struct *system_bh_highpri_wq;

namespace {
struct worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
struct worker_pool unbound_pools[NR_STD_WORKER_POOLS];
struct worker_pool *pool_by_id[NR_CPUS * NR_STD_WORKER_POOLS + NR_STD_WORKER_POOLS];
int nr_pool_ids;
LIST_HEAD(workqueue_list);
DEFINE_MUTEX(wq_pool_mutex);
// Attaching and detaching workers, and their bound state.
DEFINE_MUTEX(wq_pool_attach_mutex);
bool workqueues_online;
bool wq_power_efficient = true;
bool early_done;
// Set once the CPU topology is known; node limits follow it from then on.
bool wq_topo_initialized;
// The freezer holds freezable queues at no active items while set.
bool workqueue_freezing;
// The CPUs unbound items may run on.
struct cpumask wq_unbound_cpumask;
// Round-robin choice of the CPU for unbound items, even where the queueing
// CPU would do: for finding items that wrongly depend on their CPU.
bool wq_debug_force_rr_cpu;
// Per CPU, the CPU last chosen for unbound items in turn.
int wq_rr_cpu_last[NR_CPUS];

// Run time after which an item no longer counts against concurrency; 0
// turns the detection off. Unset (all ones) until workqueue_init picks the
// default, unless the command line gave a value.
unsigned long wq_cpu_intensive_thresh_us = ~0UL;

// The worker of the running task, if it is one.
struct worker *worker_of_current();

inline struct pool_workqueue *work_pwq(unsigned long data)
{
	return (data & WORK_HAS_PWQ) ? reinterpret_cast<struct pool_workqueue *>(data & ~0xffUL) : nullptr;
}

inline int work_colour(unsigned long data)
{
	return static_cast<int>((data >> WORK_COLOUR_SHIFT) & (WORK_NR_COLOURS - 1));
}

inline unsigned long colour_bits(int colour) { return static_cast<unsigned long>(colour) << WORK_COLOUR_SHIFT; }

inline int next_colour(int colour) { return (colour + 1) % WORK_NR_COLOURS; }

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

// Gives a claim back with the item's off-queue state unchanged, so that
// it can be queued or cancelled later.
inline void give_back_pending(struct work_item *work)
{
	__atomic_fetch_and(&work->data, ~WORK_PENDING, __ATOMIC_RELEASE);
	smp_mb();
}

// Right after claiming pending: a disabled item gives the claim back at
// once, keeping its pool and disable count. True when it was disabled.
inline bool clear_pending_if_disabled(struct work_item *work)
{
	if (!offq_disable(__atomic_load_n(&work->data, __ATOMIC_RELAXED)))
		return false;
	give_back_pending(work);
	return true;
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

void idle_worker_timeout(struct timer_list *t);
void idle_cull_fn(struct work_item *work);

inline unsigned int busy_hash(const struct work_item *work)
{
	return (static_cast<u32>(reinterpret_cast<unsigned long>(work)) * 0x61c88647u) >> (32 - BUSY_TABLE_BITS);
}

// The worker of pool running work (the same item with the same function),
// if any; pool lock held.
struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_item *work)
{
	struct worker *worker;

	list_for_each_entry(worker, &pool->busy_table[busy_hash(work)], entry) {
		if (worker->running_item == work && worker->running_func == work->func)
			return worker;
	}
	return nullptr;
}

void init_worker_pool(struct worker_pool *pool, int cpu, int nice)
{
	spin_lock_init(&pool->lock);
	pool->flags = POOL_OFFLINE;
	pool->cpu = cpu;
	pool->node = cpu >= 0 ? 0 : -1;
	pool->last_progress = jiffies;
	pool->nice = nice;
	INIT_LIST_HEAD(&pool->ready_items);
	INIT_LIST_HEAD(&pool->idle_workers);
	INIT_LIST_HEAD(&pool->attached_workers);
	for (auto &bucket : pool->busy_table)
		INIT_LIST_HEAD(&bucket);
	timer_setup(&pool->idle_check_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	INIT_WORK(&pool->cull_item, idle_cull_fn);
	ida_init(&pool->worker_ids);
	cpumask_clear(&pool->cpumask);
	if (cpu >= 0)
		cpumask_set_cpu(cpu, &pool->cpumask);
	else
		cpumask_copy(&pool->cpumask, cpu_possible_mask);
	pool->id = nr_pool_ids;
	pool_by_id[nr_pool_ids++] = pool;
}

// The pool's state, all with its lock held.

// Items are ready and no managed worker runs them.
inline bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->ready_items) && !pool->running_count;
}

// An idle worker is left to take over when the one starting work sleeps.
inline bool may_start_working(struct worker_pool *pool) { return pool->idle_count > 0; }

// A worker goes on with the next item while it is the only one running.
inline bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->ready_items) && pool->running_count <= 1;
}

inline bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

// Idle workers beyond the first two that number at least a quarter of the
// busy ones; a worker busy creating workers counts as idle.
bool too_many_workers(struct worker_pool *pool)
{
	const bool managing = pool->flags & POOL_MANAGER_BUSY;
	const int nr_idle = pool->idle_count + managing;
	const int nr_busy = pool->worker_count - nr_idle;

	return nr_idle > KEEP_IDLE_WORKERS && (nr_idle - KEEP_IDLE_WORKERS) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

// Worker flags change only in the worker's own task with the pool lock
// held; running_count follows the unmanaged set.
void worker_set_flags(struct worker *worker, unsigned int flags)
{
	if ((flags & WORKER_UNMANAGED_MASK) && !(worker->flags & WORKER_UNMANAGED_MASK))
		worker->pool->running_count--;
	worker->flags |= flags;
}

void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	const unsigned int oflags = worker->flags;

	worker->flags &= ~flags;
	if ((flags & WORKER_UNMANAGED_MASK) && (oflags & WORKER_UNMANAGED_MASK) &&
	    !(worker->flags & WORKER_UNMANAGED_MASK))
		worker->pool->running_count++;
}

// Wakes an idle worker when items are ready and no managed worker runs;
// pool lock held. True when it woke one.
bool kick_pool(struct worker_pool *pool)
{
	if (list_empty(&pool->idle_workers) || !need_more_worker(pool))
		return false;
	struct worker *worker = list_first_entry(&pool->idle_workers, struct worker, entry);
	wake_up_process(worker->task);
	return true;
}

void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(worker->flags & WORKER_IDLING) || WARN_ON_ONCE(!list_empty(&worker->entry)))
		return;
	worker->flags |= WORKER_IDLING;
	pool->idle_count++;
	worker->idle_since = jiffies;
	list_add(&worker->entry, &pool->idle_workers);
	if (too_many_workers(pool) && !timer_pending(&pool->idle_check_timer))
		mod_timer(&pool->idle_check_timer, jiffies + IDLE_WORKER_TIMEOUT);
	WARN_ON_ONCE(pool->worker_count == pool->idle_count && pool->running_count);
}

void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLING)))
		return;
	worker->flags &= ~WORKER_IDLING;
	pool->idle_count--;
	list_del_init(&worker->entry);
}

void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (pool->flags & POOL_OFFLINE)
		worker->flags |= WORKER_NOT_BOUND;
	else
		kthread_set_per_cpu(worker->task, pool->cpu);
	list_add_tail(&worker->node, &pool->attached_workers);
	worker->pool = pool;
	mutex_unlock(&wq_pool_attach_mutex);
}

// Lets the thread run anywhere unbound work may; attach mutex held.
void unbind_worker(struct worker *worker)
{
	kthread_set_per_cpu(worker->task, -1);
	WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

int format_worker_id(char *buf, size_t size, struct worker *worker, struct worker_pool *pool)
{
	if (!pool)
		return static_cast<int>(strscpy(buf, "kworker/dying", size));
	if (pool->cpu >= 0)
		return snprintf(buf, size, "kworker/%d:%d%s", pool->cpu, worker->id, pool->nice < 0 ? "H" : "");
	return snprintf(buf, size, "kworker/u%d:%d", pool->id, worker->id);
}

int worker_thread(void *data);

// A new idle worker of pool, its thread woken; null when it cannot be made.
// Sleeps.
struct worker *create_worker(struct worker_pool *pool)
{
	struct worker *worker = nullptr;
	struct task_struct *task;
	char name[WORKER_ID_LEN];

	const int id = ida_alloc(&pool->worker_ids, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR<void>(id));
		return nullptr;
	}
	worker = static_cast<struct worker *>(kzalloc(sizeof(struct worker), GFP_KERNEL));
	if (!worker) {
		pr_err_once("workqueue: Failed to allocate a worker\n");
		goto fail;
	}
	INIT_LIST_HEAD(&worker->entry);
	INIT_LIST_HEAD(&worker->assigned_items);
	INIT_LIST_HEAD(&worker->node);
	worker->flags = WORKER_PREPARING;
	worker->id = id;
	worker->running_colour = RUNNING_COLOUR_NONE;
	format_worker_id(name, sizeof(name), worker, pool);
	task = kthread_create_on_node(worker_thread, worker, pool->node, "%s", name);
	if (IS_ERR(task)) {
		if (PTR_ERR(task) == -EINTR)
			pr_err("workqueue: Interrupted when creating a worker thread \"%s\"\n", name);
		else
			pr_err_once("workqueue: Failed to create a worker thread: %pe", task);
		goto fail;
	}
	worker->task = task;
	set_user_nice(task, pool->nice);
	// A worker of a pool whose CPU is down is not bound to it.
	kthread_bind_mask(task, (pool->flags & POOL_OFFLINE) ? cpu_possible_mask : &pool->cpumask);
	worker_attach_to_pool(worker, pool);

	spin_lock_irq(&pool->lock);
	pool->worker_count++;
	worker_enter_idle(worker);
	wake_up_process(task);
	spin_unlock_irq(&pool->lock);
	return worker;
fail:
	ida_free(&pool->worker_ids, id);
	kfree(worker);
	return nullptr;
}

// Creates workers until the pool no longer needs one; pool lock held,
// dropped meanwhile. A failed creation is retried every CREATE_COOLDOWN
// jiffies while the need lasts.
void maybe_create_worker(struct worker_pool *pool)
{
	do {
		spin_unlock_irq(&pool->lock);
		for (;;) {
			if (create_worker(pool) || !need_to_create_worker(pool))
				break;
			schedule_timeout_interruptible(CREATE_COOLDOWN);
			if (!need_to_create_worker(pool))
				break;
		}
		spin_lock_irq(&pool->lock);
	} while (need_to_create_worker(pool));
}

// Takes the pool's manager role and creates the workers it needs; false
// when another worker holds the role. Pool lock held, dropped meanwhile.
bool manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (pool->flags & POOL_MANAGER_BUSY)
		return false;
	pool->flags |= POOL_MANAGER_BUSY;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_BUSY;
	return true;
}

// Moves work and the items linked behind it (flush barriers) to the tail
// of head; *nextp, if given, becomes the item after them.
void move_linked_works(struct work_item *work, struct list_head *head, struct work_item **nextp)
{
	for (;;) {
		struct work_item *next = list_next_entry(work, entry);
		const bool linked = work->data & WORK_LINKED;
		list_del(&work->entry);
		list_add_tail(&work->entry, head);
		if (!linked) {
			if (nextp)
				*nextp = next;
			return;
		}
		work = next;
	}
}

// Gives work (with its linked followers) to worker, or to the worker of
// the pool already running it, so that one item never runs on two workers
// at once. True when worker got it.
bool assign_work(struct work_item *work, struct worker *worker, struct work_item **nextp)
{
	struct worker *collision = find_worker_executing_work(worker->pool, work);

	if (collision) {
		move_linked_works(work, &collision->assigned_items, nextp);
		return false;
	}
	move_linked_works(work, &worker->assigned_items, nextp);
	return true;
}

// Moves a waiting item, with the barriers linked behind it, to the pool's
// ready items; its active slot is already counted. Pool lock held.
void pwq_activate_item(struct pool_workqueue *pwq, struct work_item *work)
{
	struct worker_pool *pool = pwq->pool;

	if (list_empty(&pool->ready_items))
		pool->last_progress = jiffies;
	move_linked_works(work, &pool->ready_items, nullptr);
	__atomic_fetch_and(&work->data, ~WORK_INACTIVE, __ATOMIC_RELAXED);
}

inline bool wq_is_unbound(const struct workqueue_struct *wq) { return wq->flags & WQ_ANY_CPU; }

// The limit of an unbound queue on the pool's node; pools on no node share
// the last entry.
inline struct node_active_limit *wq_node_limit(struct workqueue_struct *wq, struct worker_pool *pool)
{
	return &wq->node_limits[pool->node < 0 ? NR_NODE_LIMITS - 1 : pool->node];
}

// Takes one of the node's slots unless all are in use. No lock.
bool tryinc_node_slot(struct node_active_limit *nal)
{
	const int limit = __atomic_load_n(&nal->limit, __ATOMIC_RELAXED);
	int count = __atomic_load_n(&nal->count, __ATOMIC_RELAXED);

	while (count < limit) {
		if (__atomic_compare_exchange_n(&nal->count, &count, count + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

// Whether one more item of pwq may become active; if so it is counted.
// With fill, a pwq already waiting for a node slot may take one ahead of
// its turn (the limit was raised). Pool lock held.
bool pwq_tryinc_nr_active(struct pool_workqueue *pwq, bool fill)
{
	struct workqueue_struct *wq = pwq->wq;
	bool obtained;

	if (!wq_is_unbound(wq)) {
		obtained = pwq->active_count < __atomic_load_n(&wq->max_active, __ATOMIC_RELAXED);
	} else {
		struct node_active_limit *nal = wq_node_limit(wq, pwq->pool);
		if (pwq->held)
			return false;
		// Never jump the queue of pwqs waiting for a slot.
		if (!list_empty(&pwq->limit_wait_node) && !fill)
			return false;
		obtained = tryinc_node_slot(nal);
		if (!obtained) {
			spin_lock(&nal->lock);
			if (list_empty(&pwq->limit_wait_node)) {
				list_add_tail(&pwq->limit_wait_node, &nal->waiting_pwqs);
			} else if (!fill) {
				spin_unlock(&nal->lock);
				return false;
			}
			// Pairs with the barrier of the releaser's decrement: either it
			// sees this pwq waiting or this sees its freed slot.
			smp_mb();
			obtained = tryinc_node_slot(nal);
			if (obtained && !fill)
				list_del_init(&pwq->limit_wait_node);
			spin_unlock(&nal->lock);
		}
	}
	if (obtained)
		pwq->active_count++;
	return obtained;
}

// Activates pwq's first waiting item if the limit leaves room for it.
// Pool lock held.
bool pwq_activate_first_waiting(struct pool_workqueue *pwq, bool fill)
{
	if (list_empty(&pwq->waiting_items) || !pwq_tryinc_nr_active(pwq, fill))
		return false;
	pwq_activate_item(pwq, list_first_entry(&pwq->waiting_items, struct work_item, entry));
	return true;
}

// A node slot came free: give it to the first pwq waiting on the node,
// which then goes to the back of the line if it still has waiting items.
// Called with caller_pool locked; that lock may be dropped meanwhile but is
// held again on return.
void node_activate_waiting_pwq(struct node_active_limit *nal, struct worker_pool *caller_pool)
{
	struct worker_pool *locked = caller_pool;
	struct pool_workqueue *pwq;

	spin_lock(&nal->lock);
	for (;;) {
		if (list_empty(&nal->waiting_pwqs))
			break;
		pwq = list_first_entry(&nal->waiting_pwqs, struct pool_workqueue, limit_wait_node);
		if (pwq->pool != locked) {
			// The node lock nests inside pool locks: never wait for a
			// pool lock while holding it.
			spin_unlock(&locked->lock);
			locked = pwq->pool;
			if (!spin_trylock(&locked->lock)) {
				spin_unlock(&nal->lock);
				spin_lock(&locked->lock);
				spin_lock(&nal->lock);
				continue;
			}
		}
		if (list_empty(&pwq->waiting_items)) {
			list_del_init(&pwq->limit_wait_node);
			continue;
		}
		if (!tryinc_node_slot(nal))
			break;
		pwq->active_count++;
		pwq_activate_item(pwq, list_first_entry(&pwq->waiting_items, struct work_item, entry));
		if (list_empty(&pwq->waiting_items))
			list_del_init(&pwq->limit_wait_node);
		else
			list_move_tail(&pwq->limit_wait_node, &nal->waiting_pwqs);
		if (pwq->pool != caller_pool)
			kick_pool(pwq->pool);
		break;
	}
	spin_unlock(&nal->lock);
	if (locked != caller_pool) {
		spin_unlock(&locked->lock);
		spin_lock(&caller_pool->lock);
	}
}

// An active item of pwq completed or was taken back: its slot goes to the
// next waiting item, of this pwq for per-CPU queues, of the next pwq in
// line on the node for unbound ones. Pool lock held.
void release_active_slot(struct pool_workqueue *pwq)
{
	pwq->active_count--;
	if (!wq_is_unbound(pwq->wq)) {
		pwq_activate_first_waiting(pwq, false);
		return;
	}
	struct node_active_limit *nal = wq_node_limit(pwq->wq, pwq->pool);
	// A full barrier, paired with the one after joining waiting_pwqs.
	if (__atomic_sub_fetch(&nal->count, 1, __ATOMIC_SEQ_CST) >= __atomic_load_n(&nal->limit, __ATOMIC_RELAXED))
		return;
	if (!list_empty(&nal->waiting_pwqs))
		node_activate_waiting_pwq(nal, pwq->pool);
}

// The accounting of an item that completed or was taken back; data is its
// data word while it was queued. Pool lock held.
void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, unsigned long data)
{
	const int colour = work_colour(data);

	if (!(data & WORK_INACTIVE))
		release_active_slot(pwq);
	pwq->in_flight_by_colour[colour]--;
	// The last item of the colour being flushed: this pwq is done, and the
	// last pwq done wakes the leading flusher.
	if (pwq->flushing_colour == colour && !pwq->in_flight_by_colour[colour]) {
		pwq->flushing_colour = -1;
		if (!__atomic_sub_fetch(&pwq->wq->pwqs_left_to_flush, 1, __ATOMIC_SEQ_CST))
			complete(&pwq->wq->leading_flusher->done);
	}
	pwq->refs--;
}

// Runs one item; pool lock held on entry and exit, dropped meanwhile.
void process_one_work(struct worker *worker, struct work_item *work)
{
	const unsigned long data = work->data;
	struct pool_workqueue *pwq = work_pwq(data);
	struct worker_pool *pool = worker->pool;

	WARN_ON_ONCE(worker->task && !(pool->flags & POOL_OFFLINE) &&
		     static_cast<int>(smp_processor_id()) != pool->cpu);
	list_add(&worker->entry, &pool->busy_table[busy_hash(work)]);
	worker->running_item = work;
	worker->running_func = work->func;
	worker->running_pwq = pwq;
	if (worker->task)
		worker->run_start_ns = worker->task->se.sum_exec_runtime;
	worker->running_colour = work_colour(data);
	strscpy(worker->description, pwq->wq->name, sizeof(worker->description));
	list_del_init(&work->entry);
	// Items of a CPU-heavy queue never hold back the pool's other items.
	if (pwq->wq->flags & WQ_CPU_HEAVY)
		worker_set_flags(worker, WORKER_CPU_HEAVY);
	// Workers that are not concurrency-managed leave the next item to
	// another worker.
	kick_pool(pool);
	// From here on the item may be queued again, even while it runs.
	set_work_pool_and_clear_pending(work, pool->id);
	pwq->counters[stat_started]++;
	spin_unlock_irq(&pool->lock);

	worker->running_func(work);

	pwq->counters[stat_completed]++;
	if (worker->task) {
		const unsigned int count = preempt_count();
		if (count) {
			pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n"
			       "     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
			       current->comm, current->pid, count, 0, 0, 0, 0,
			       reinterpret_cast<void *>(worker->running_func));
			dump_stack();
		}
		// A long chain of items must still let others run, and RCU see a
		// quiescent state.
		__cond_resched();
	}

	spin_lock_irq(&pool->lock);
	worker_clr_flags(worker, WORKER_CPU_HEAVY);
	worker->previous_func = worker->running_func;
	list_del_init(&worker->entry);
	worker->running_item = nullptr;
	worker->running_func = nullptr;
	worker->running_pwq = nullptr;
	worker->running_colour = RUNNING_COLOUR_NONE;
	pwq_dec_nr_in_flight(pwq, data);
}

// Runs the items assigned to worker, including those assigned meanwhile.
void process_scheduled_works(struct worker *worker)
{
	bool first = true;

	while (!list_empty(&worker->assigned_items)) {
		struct work_item *work = list_first_entry(&worker->assigned_items, struct work_item, entry);
		if (first) {
			worker->pool->last_progress = jiffies;
			first = false;
		}
		process_one_work(worker, work);
	}
}

// The worker a flushing task borrows to run a pool that has no threads yet.
struct worker *inline_workers[NR_CPUS];

struct worker *worker_of_current()
{
	struct task_struct *task = current;

	if (task->flags & PF_WQ_WORKER)
		return static_cast<struct worker *>(kthread_data(task));
	return inline_workers[smp_processor_id()];
}

int worker_thread(void *data)
{
	auto *worker = static_cast<struct worker *>(data);
	struct worker_pool *pool = worker->pool;

	mutex_lock(&wq_pool_attach_mutex);
	current->flags |= PF_WQ_WORKER;
	mutex_unlock(&wq_pool_attach_mutex);
	for (;;) {
		spin_lock_irq(&pool->lock);
		if (worker->flags & WORKER_DYING) {
			// The culler took it off the pool; it reaps the thread.
			spin_unlock_irq(&pool->lock);
			mutex_lock(&wq_pool_attach_mutex);
			current->flags &= ~PF_WQ_WORKER;
			mutex_unlock(&wq_pool_attach_mutex);
			worker->pool = nullptr;
			ida_free(&pool->worker_ids, worker->id);
			return 0;
		}
		worker_leave_idle(worker);
		while (need_more_worker(pool)) {
			// Keep an idle worker in reserve for when this one sleeps.
			if (!may_start_working(pool) && manage_workers(worker))
				continue;
			WARN_ON_ONCE(!list_empty(&worker->assigned_items));
			worker_clr_flags(worker, WORKER_PREPARING | WORKER_REBINDING);
			do {
				struct work_item *work = list_first_entry(&pool->ready_items, struct work_item, entry);
				if (assign_work(work, worker, nullptr))
					process_scheduled_works(worker);
			} while (keep_working(pool));
			worker_set_flags(worker, WORKER_PREPARING);
			break;
		}
		worker_enter_idle(worker);
		__set_current_state(TASK_IDLE);
		spin_unlock_irq(&pool->lock);
		schedule();
	}
}

// Idle culling.

void idle_worker_timeout(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, idle_check_timer);
	bool do_cull = false;
	unsigned long flags;

	if (work_pending(&pool->cull_item))
		return;
	spin_lock_irqsave(&pool->lock, flags);
	if (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_workers, struct worker, entry);
		const unsigned long expires = worker->idle_since + IDLE_WORKER_TIMEOUT;
		do_cull = !time_before(jiffies, expires);
		if (!do_cull)
			mod_timer(&pool->idle_check_timer, expires);
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	if (do_cull)
		queue_work(system_unbound_wq, &pool->cull_item);
}

// Takes an idle worker off the pool for the culler; pool lock held.
bool set_worker_dying(struct worker *worker, struct list_head *list)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON(worker->running_item) || WARN_ON(!list_empty(&worker->assigned_items)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLING)))
		return false;
	pool->worker_count--;
	pool->idle_count--;
	worker->flags |= WORKER_DYING;
	list_del(&worker->entry);
	list_add_tail(&worker->entry, list);
	get_task_struct(worker->task);
	return true;
}

void idle_cull_fn(struct work_item *work)
{
	struct worker_pool *pool = container_of(work, struct worker_pool, cull_item);
	LIST_HEAD(cull_list);
	struct worker *worker, *n;

	mutex_lock(&wq_pool_attach_mutex);
	spin_lock_irq(&pool->lock);
	while (too_many_workers(pool)) {
		worker = list_last_entry(&pool->idle_workers, struct worker, entry);
		const unsigned long expires = worker->idle_since + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_check_timer, expires);
			break;
		}
		if (!set_worker_dying(worker, &cull_list))
			break;
	}
	spin_unlock_irq(&pool->lock);
	list_for_each_entry(worker, &cull_list, entry) {
		unbind_worker(worker);
		list_del_init(&worker->node);
	}
	mutex_unlock(&wq_pool_attach_mutex);

	list_for_each_entry_safe(worker, n, &cull_list, entry) {
		struct task_struct *task = worker->task;
		kthread_stop(task);
		put_task_struct(task);
		// A thread stopped before it ever ran leaves its id behind.
		if (worker->pool)
			ida_free(&pool->worker_ids, worker->id);
		kfree(worker);
	}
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
	pwq->flushing_colour = -1;
	pwq->queue_colour = wq->queue_colour;
	INIT_LIST_HEAD(&pwq->waiting_items);
	INIT_LIST_HEAD(&pwq->limit_wait_node);
	list_add_tail(&pwq->wq_node, &wq->pwq_list);
	return pwq;
}

} // namespace

unsigned int wq_next_rr_cpu(int last, const struct cpumask *allowed, const struct cpumask *online)
{
	const unsigned int next = cpumask_next_and(last, allowed, online);
	return next < nr_cpu_ids ? next : cpumask_first_and(allowed, online);
}

// The CPU an unbound queue's item goes to: the queueing CPU if unbound
// work may run there, else the next allowed online CPU in turn.
int wq_select_unbound_cpu(int cpu)
{
	if (!wq_debug_force_rr_cpu) {
		if (cpumask_test_cpu(cpu, &wq_unbound_cpumask))
			return cpu;
	} else {
		pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
	}
	const unsigned int next = wq_next_rr_cpu(wq_rr_cpu_last[cpu], &wq_unbound_cpumask, cpu_online_mask);
	if (next >= nr_cpu_ids)
		return cpu;
	wq_rr_cpu_last[cpu] = static_cast<int>(next);
	return static_cast<int>(next);
}

namespace {
// The pwq of wq for items queued with cpu from this CPU.
struct pool_workqueue *select_pwq(struct workqueue_struct *wq, int cpu)
{
	if (cpu == WORK_CPU_ANY || cpu < 0 || cpu >= NR_CPUS) {
		cpu = static_cast<int>(smp_processor_id());
		if (wq_is_unbound(wq))
			cpu = wq_select_unbound_cpu(cpu);
	}
	return wq->pwq_by_cpu[cpu];
}

// Queueing from an item of wq itself, in task context.
bool is_chained_work(struct workqueue_struct *wq)
{
	if (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET))
		return false;
	struct worker *worker = worker_of_current();
	return worker && worker->running_pwq && worker->running_pwq->wq == wq;
}

// Puts an item whose pending bit the caller owns on wq. Interrupts are off.
void __queue_work(int cpu, struct workqueue_struct *wq, struct work_item *work)
{
	if (WARN_ON_ONCE(!wq)) {
		give_back_pending(work);
		return;
	}
	// A dying or draining workqueue only takes items queued by its own
	// items.
	if ((wq->flags & (WQ_STATE_DESTROYING | WQ_STATE_DRAINING)) && !is_chained_work(wq)) {
		WARN_ONCE(1, "workqueue: cannot queue %ps on wq %s\n", reinterpret_cast<void *>(work->func), wq->name);
		give_back_pending(work);
		return;
	}
	rcu_read_lock();
	struct pool_workqueue *pwq;
	struct worker_pool *pool;
retry:
	pwq = select_pwq(wq, cpu);
	pool = pwq->pool;

	// Non-reentrancy: an item still running on another pool of this
	// workqueue is queued behind itself there.
	{
		struct worker_pool *last_pool = get_work_pool(work);
		if (last_pool && last_pool != pool && !(wq->flags & WQ_STATE_ORDERED)) {
			spin_lock(&last_pool->lock);
			struct worker *worker = find_worker_executing_work(last_pool, work);
			if (worker && worker->running_pwq->wq == wq) {
				pwq = worker->running_pwq;
				pool = last_pool;
			} else {
				spin_unlock(&last_pool->lock);
				spin_lock(&pool->lock);
			}
		} else {
			spin_lock(&pool->lock);
		}
	}
	// An unbound pwq with no references left is on its way out: the next
	// look-up finds its successor.
	if (!pwq->refs) {
		if (wq_is_unbound(wq)) {
			spin_unlock(&pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(1, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}
	// Still linked somewhere: a caller's fault.
	if (WARN_ON(!list_empty(&work->entry))) {
		give_back_pending(work);
		goto out;
	}

	{
		const int colour = pwq->queue_colour;
		pwq->in_flight_by_colour[colour]++;
		WARN_ON_ONCE(!(__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_PENDING));
		WARN_ON_ONCE(pwq->refs <= 0);
		pwq->refs++;
		// New items never overtake waiting ones.
		if (list_empty(&pwq->waiting_items) && pwq_tryinc_nr_active(pwq, false)) {
			if (list_empty(&pool->ready_items))
				pool->last_progress = jiffies;
			set_work_pwq(work, pwq, colour_bits(colour));
			list_add_tail(&work->entry, &pool->ready_items);
			kick_pool(pool);
		} else {
			set_work_pwq(work, pwq, colour_bits(colour) | WORK_INACTIVE);
			list_add_tail(&work->entry, &pwq->waiting_items);
		}
	}
out:
	spin_unlock(&pool->lock);
	rcu_read_unlock();
}

// Takes a pending item off its queue, keeping pending set for the caller.
// 1: it was queued and is now owned; 0: it was idle and is now owned;
// both with interrupts disabled, their old state in *irq_flags. -1:
// somebody else owns it, retry.
int try_to_grab_pending(struct work_item *work, bool is_dwork, unsigned long *irq_flags)
{
	*irq_flags = irqflags::save();
	if (is_dwork) {
		struct delayed_work_item *dwork = to_delayed_work(work);
		if (timer_delete(&dwork->timer))
			return 1;
	}
	if (!test_and_set_bit(0, &work->data))
		return 0;
	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		spin_lock(&pool->lock);
		struct pool_workqueue *pwq = work_pwq(__atomic_load_n(&work->data, __ATOMIC_ACQUIRE));
		if (pwq && pwq->pool == pool) {
			const unsigned long data = work->data;
			// No flush barrier linked behind a waiting item may stay behind
			// on the waiting list.
			if (data & WORK_INACTIVE)
				move_linked_works(work, &pool->ready_items, nullptr);
			list_del_init(&work->entry);
			set_work_pool_and_keep_pending(work, pool->id);
			pwq_dec_nr_in_flight(pwq, data);
			spin_unlock(&pool->lock);
			rcu_read_unlock();
			return 1;
		}
		spin_unlock(&pool->lock);
	}
	rcu_read_unlock();
	irqflags::restore(*irq_flags);
	return -1;
}

// Retries try_to_grab_pending until the caller owns the item.
int grab_pending(struct work_item *work, bool is_dwork, unsigned long *irq_flags)
{
	int ret;

	while ((ret = try_to_grab_pending(work, is_dwork, irq_flags)) < 0)
		cpu_relax();
	return ret;
}

// Runs pool's items in this task until target has run (or the pool is empty).
void run_pool_inline(struct worker_pool *pool, struct work_item *target)
{
	struct worker pseudo = {};

	INIT_LIST_HEAD(&pseudo.entry);
	INIT_LIST_HEAD(&pseudo.node);
	INIT_LIST_HEAD(&pseudo.assigned_items);
	// Never counted as running.
	pseudo.flags = WORKER_PREPARING;
	pseudo.pool = pool;
	spin_lock_irq(&pool->lock);
	while (!list_empty(&pool->ready_items)) {
		struct work_item *work = list_first_entry(&pool->ready_items, struct work_item, entry);
		const bool last = work == target;
		struct worker *saved = inline_workers[smp_processor_id()];
		inline_workers[smp_processor_id()] = &pseudo;
		if (assign_work(work, &pseudo, nullptr))
			process_scheduled_works(&pseudo);
		inline_workers[smp_processor_id()] = saved;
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
	// A barrier never takes an active slot; it counts in the colour of the
	// item it waits for.
	int colour;
	if (queued) {
		// Right behind the item, in the same list, linked so that the two
		// move together when the item is activated or handed to the
		// worker already running it.
		colour = work_colour(work->data);
		barr.work.data = reinterpret_cast<unsigned long>(pwq) | colour_bits(colour) | WORK_PENDING |
				 WORK_HAS_PWQ | WORK_INACTIVE | (work->data & WORK_LINKED);
		__atomic_fetch_or(&work->data, WORK_LINKED, __ATOMIC_RELAXED);
		list_add(&barr.work.entry, &work->entry);
	} else {
		// Next in line for the worker running the item.
		pwq = worker->running_pwq;
		colour = worker->running_colour;
		barr.work.data = reinterpret_cast<unsigned long>(pwq) | colour_bits(colour) | WORK_PENDING |
				 WORK_HAS_PWQ | WORK_INACTIVE;
		list_add(&barr.work.entry, &worker->assigned_items);
	}
	pwq->in_flight_by_colour[colour]++;
	pwq->refs++;
	kick_pool(pool);
	spin_unlock_irq(&pool->lock);
	wait_for_completion(&barr.done);
	return true;
}

// Takes the item back; with disable its disable count goes up by one for
// good, with sync only while a running instance is waited for.
bool __cancel_work(struct work_item *work, bool is_dwork, bool sync, bool disable)
{
	unsigned long irq_flags;
	const int ret = grab_pending(work, is_dwork, &irq_flags);
	struct worker_pool *pool = get_work_pool(work);
	const int pool_id = pool ? pool->id : WORK_POOL_NONE;
	unsigned long count = offq_disable(work->data);
	if (disable) {
		if (WARN_ON_ONCE(count == WORK_OFFQ_DISABLE_MAX))
			disable = false;
		else
			count++;
	}
	// While a running instance is waited for, the item is disabled.
	const bool hold = sync && !disable && count < WORK_OFFQ_DISABLE_MAX;
	set_work_pool_and_clear_pending(work, pool_id, hold ? count + 1 : count);
	irqflags::restore(irq_flags);
	if (sync) {
		__flush_work(work);
		if (hold)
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

	if (!test_and_set_bit(0, &work->data) && !clear_pending_if_disabled(work)) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	irqflags::restore(flags);
	return ret;
}

// Queues on the given memory node: this CPU's when it is node 0, the only
// one here, else wherever the queue picks.
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_item *work)
{
	WARN_ON_ONCE(!wq_is_unbound(wq));
	unsigned long flags = irqflags::save();
	bool ret = false;

	if (!test_and_set_bit(0, &work->data) && !clear_pending_if_disabled(work)) {
		__queue_work(node == 0 ? static_cast<int>(smp_processor_id()) : WORK_CPU_ANY, wq, work);
		ret = true;
	}
	irqflags::restore(flags);
	return ret;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	auto *dwork = container_of(t, struct delayed_work_item, timer);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

namespace {
// Arms the item's timer, or queues it at once without a delay. The caller
// owns pending, with interrupts off.
void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			  unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_item *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));
	if (!delay) {
		__queue_work(cpu, wq, work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_ANY)
		add_timer_global(timer);
	else
		add_timer_on(timer, cpu);
}
} // namespace

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			   unsigned long delay)
{
	unsigned long flags = irqflags::save();
	bool ret = false;

	if (!test_and_set_bit(0, &dwork->work.data) && !clear_pending_if_disabled(&dwork->work)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	irqflags::restore(flags);
	return ret;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			 unsigned long delay)
{
	unsigned long flags;
	const int ret = grab_pending(&dwork->work, true, &flags);

	// A disabled item stays idle; the result still says whether it was
	// pending.
	if (!clear_pending_if_disabled(&dwork->work))
		__queue_delayed_work(cpu, wq, dwork, delay);
	irqflags::restore(flags);
	return ret;
}

namespace {
void rcu_work_rcufn(struct rcu_callback *rcu)
{
	auto *rwork = container_of(rcu, struct rcu_work_item, rcu);
	const unsigned long flags = irqflags::save();
	__queue_work(WORK_CPU_ANY, rwork->wq, &rwork->work);
	irqflags::restore(flags);
}
} // namespace

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work_item *rwork)
{
	if (test_and_set_bit(0, &rwork->work.data))
		return false;
	if (WARN_ON_ONCE(clear_pending_if_disabled(&rwork->work)))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}

// Runs fn at once in process context, else queues it; 1 when queued.
int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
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
	unsigned long flags;
	grab_pending(work, false, &flags);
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
	return worker ? worker->running_item : nullptr;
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
	for (auto &bucket : pool->busy_table) {
		struct worker *worker;
		list_for_each_entry(worker, &bucket, entry) {
			if (worker->running_pwq == pwq)
				return worker->running_item;
		}
	}
	return nullptr;
}

// Before the workers exist: runs what each pwq holds now in this task;
// items queued later are not waited for. Returns whether anything ran.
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

namespace {
// Arms the pwqs for a flush: with flush_colour, each pwq that has items of
// that colour in flight is counted in pwqs_left_to_flush; with
// work_colour, new items get that colour. True when the flush must wait.
// The workqueue's mutex is held.
bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_colour, int work_colour)
{
	bool wait = false;
	struct pool_workqueue *pwq;

	if (flush_colour >= 0) {
		WARN_ON_ONCE(__atomic_load_n(&wq->pwqs_left_to_flush, __ATOMIC_RELAXED));
		__atomic_store_n(&wq->pwqs_left_to_flush, 1, __ATOMIC_SEQ_CST);
	}
	list_for_each_entry(pwq, &wq->pwq_list, wq_node) {
		struct worker_pool *pool = pwq->pool;
		spin_lock_irq(&pool->lock);
		if (flush_colour >= 0) {
			WARN_ON_ONCE(pwq->flushing_colour != -1);
			if (pwq->in_flight_by_colour[flush_colour]) {
				pwq->flushing_colour = flush_colour;
				__atomic_add_fetch(&wq->pwqs_left_to_flush, 1, __ATOMIC_SEQ_CST);
				wait = true;
			}
		}
		if (work_colour >= 0) {
			WARN_ON_ONCE(work_colour != next_colour(pwq->queue_colour));
			pwq->queue_colour = work_colour;
		}
		spin_unlock_irq(&pool->lock);
	}
	if (flush_colour >= 0 && !__atomic_sub_fetch(&wq->pwqs_left_to_flush, 1, __ATOMIC_SEQ_CST))
		complete(&wq->leading_flusher->done);
	return wait;
}

void move_flushers_tail(struct list_head *from, struct list_head *to)
{
	while (!list_empty(from)) {
		struct list_head *n = from->next;
		list_del(n);
		list_add_tail(n, to);
	}
}
} // namespace

// Waits until every item queued on wq before the call has finished. Each
// flush takes the current queue colour and waits for the items of that
// colour; up to 15 flushes of distinct colours are outstanding at once,
// and later flushers wait for a colour to free up.
void __flush_workqueue(struct workqueue_struct *wq)
{
	if (!workqueues_online) {
		// Nobody else can run the items yet.
		flush_queued(wq);
		return;
	}
	struct flush_waiter self;
	INIT_LIST_HEAD(&self.list);
	self.flush_colour = -1;
	init_completion(&self.done);

	mutex_lock(&wq->mutex);
	const int next = next_colour(wq->queue_colour);
	if (next != wq->flushing_colour) {
		WARN_ON_ONCE(!list_empty(&wq->overflow_flushers));
		self.flush_colour = wq->queue_colour;
		wq->queue_colour = next;
		if (!wq->leading_flusher) {
			WARN_ON_ONCE(wq->flushing_colour != self.flush_colour);
			wq->leading_flusher = &self;
			if (!flush_workqueue_prep_pwqs(wq, wq->flushing_colour, wq->queue_colour)) {
				// Nothing of that colour in flight.
				wq->flushing_colour = next;
				wq->leading_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			list_add_tail(&self.list, &wq->waiting_flushers);
			flush_workqueue_prep_pwqs(wq, -1, wq->queue_colour);
		}
	} else {
		// Every colour is in use: wait for one to free up.
		list_add_tail(&self.list, &wq->overflow_flushers);
	}
	mutex_unlock(&wq->mutex);

	wait_for_completion(&self.done);

	// The leading flusher hands the lead on to the next colour.
	if (__atomic_load_n(&wq->leading_flusher, __ATOMIC_ACQUIRE) != &self)
		return;
	mutex_lock(&wq->mutex);
	if (wq->leading_flusher != &self) {
		mutex_unlock(&wq->mutex);
		return;
	}
	__atomic_store_n(&wq->leading_flusher, nullptr, __ATOMIC_RELEASE);
	WARN_ON_ONCE(wq->flushing_colour != self.flush_colour);
	for (;;) {
		struct flush_waiter *w, *tmp;
		list_for_each_entry_safe(w, tmp, &wq->waiting_flushers, list) {
			if (w->flush_colour != wq->flushing_colour)
				break;
			list_del_init(&w->list);
			complete(&w->done);
		}
		wq->flushing_colour = next_colour(wq->flushing_colour);
		if (!list_empty(&wq->overflow_flushers)) {
			list_for_each_entry(w, &wq->overflow_flushers, list)
				w->flush_colour = wq->queue_colour;
			wq->queue_colour = next_colour(wq->queue_colour);
			move_flushers_tail(&wq->overflow_flushers, &wq->waiting_flushers);
			flush_workqueue_prep_pwqs(wq, -1, wq->queue_colour);
		}
		if (list_empty(&wq->waiting_flushers)) {
			WARN_ON_ONCE(wq->flushing_colour != wq->queue_colour);
			break;
		}
		w = list_first_entry(&wq->waiting_flushers, struct flush_waiter, list);
		WARN_ON_ONCE(wq->flushing_colour != w->flush_colour);
		list_del_init(&w->list);
		wq->leading_flusher = w;
		if (flush_workqueue_prep_pwqs(wq, wq->flushing_colour, -1))
			break; // w is woken when its colour is done and goes on
		wq->leading_flusher = nullptr;
	}
	mutex_unlock(&wq->mutex);
}

void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int tries = 0;

	mutex_lock(&wq->mutex);
	if (!wq->drain_depth++)
		wq->flags |= WQ_STATE_DRAINING;
	mutex_unlock(&wq->mutex);
	// Items may queue chained items: flush until nothing is left.
	for (;;) {
		__flush_workqueue(wq);
		if (wq_is_empty(wq))
			break;
		++tries;
		if (tries == 10 || (tries % 100 == 0 && tries <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue", tries);
	}
	mutex_lock(&wq->mutex);
	if (!--wq->drain_depth)
		wq->flags &= ~WQ_STATE_DRAINING;
	mutex_unlock(&wq->mutex);
}

namespace {
// Shares an unbound queue's max_active out to the nodes by their online
// CPUs among those it may use, off_cpu (about to go down, or -1) not
// counted; each share rounded up and kept within min_active..max_active.
// Nothing before the CPU topology is known. The queue's mutex is held.
void wq_update_node_max_active(struct workqueue_struct *wq, int off_cpu)
{
	if (!wq_topo_initialized || !wq_is_unbound(wq))
		return;
	const int min_active = wq->min_active, max_active = wq->max_active;
	const struct cpumask *effective = &wq->fallback_pwq->pool->cpumask;

	if (off_cpu >= 0 && !cpumask_test_cpu(off_cpu, effective))
		off_cpu = -1;
	// Every CPU is on node 0.
	int node_cpus = 0;
	unsigned int cpu;
	for_each_cpu_and(cpu, effective, cpu_online_mask)
		node_cpus++;
	if (off_cpu >= 0 && cpu_online(off_cpu))
		node_cpus--;
	const int total = node_cpus;
	struct node_active_limit *node0 = &wq->node_limits[0];
	if (!total) {
		__atomic_store_n(&node0->limit, min_active, __ATOMIC_RELAXED);
	} else {
		long long share = (static_cast<long long>(max_active) * node_cpus + total - 1) / total;
		share = share < min_active ? min_active : share;
		share = share > max_active ? max_active : share;
		__atomic_store_n(&node0->limit, static_cast<int>(share), __ATOMIC_RELAXED);
	}
	__atomic_store_n(&wq->node_limits[NR_NODE_LIMITS - 1].limit, max_active, __ATOMIC_RELAXED);
}

// Applies the requested limits, or none while the queue is frozen, and
// lets waiting items in as far as the new limits allow. The workqueue's
// mutex is held.
void wq_adjust_max_active(struct workqueue_struct *wq)
{
	int new_max = wq->requested_max_active, new_min = wq->requested_min_active;

	if ((wq->flags & WQ_FREEZER) && workqueue_freezing)
		new_max = new_min = 0;
	if (wq->max_active == new_max && wq->min_active == new_min)
		return;
	__atomic_store_n(&wq->max_active, new_max, __ATOMIC_RELAXED);
	wq->min_active = new_min;
	wq_update_node_max_active(wq, -1);
	if (!new_max)
		return;
	// One item per pwq and pass, so that the pwqs share what came free.
	bool activated;
	do {
		activated = false;
		struct pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwq_list, wq_node) {
			unsigned long flags;
			spin_lock_irqsave(&pwq->pool->lock, flags);
			if (pwq_activate_first_waiting(pwq, true)) {
				activated = true;
				kick_pool(pwq->pool);
			}
			spin_unlock_irqrestore(&pwq->pool->lock, flags);
		}
	} while (activated);
}
} // namespace

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	if (flags & WQ_BH_CONTEXT) {
		if (WARN_ON_ONCE((flags & ~(WQ_BH_CONTEXT | WQ_HIGH_PRIORITY)) || max_active))
			return nullptr;
		// Bottom-half queues run on the normal per-CPU pools for now.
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
	wq->requested_max_active = max_active;
	wq->requested_min_active = max_active < WQ_DFL_MIN_ACTIVE ? max_active : WQ_DFL_MIN_ACTIVE;
	wq->flags = flags;
	__mutex_init(&wq->mutex, "&wq->mutex", nullptr);
	INIT_LIST_HEAD(&wq->pwq_list);
	INIT_LIST_HEAD(&wq->all_node);
	INIT_LIST_HEAD(&wq->waiting_flushers);
	INIT_LIST_HEAD(&wq->overflow_flushers);

	if (flags & WQ_ANY_CPU) {
		wq->node_limits = static_cast<struct node_active_limit *>(
			kzalloc(NR_NODE_LIMITS * sizeof(struct node_active_limit), GFP_KERNEL));
		if (!wq->node_limits) {
			kfree(wq);
			return nullptr;
		}
		// Until the CPU topology is known the limit is min_active, which
		// never lets more in than max_active allows.
		for (int i = 0; i < NR_NODE_LIMITS; i++) {
			wq->node_limits[i].limit = wq->requested_min_active;
			spin_lock_init(&wq->node_limits[i].lock);
			INIT_LIST_HEAD(&wq->node_limits[i].waiting_pwqs);
		}
	}

	const int prio = (flags & WQ_HIGH_PRIORITY) ? 1 : 0;
	mutex_lock(&wq_pool_mutex);
	if (flags & WQ_ANY_CPU) {
		wq->fallback_pwq = alloc_pwq(wq, &unbound_pools[prio]);
		if (!wq->fallback_pwq)
			goto fail;
		for (auto &pwq : wq->pwq_by_cpu)
			pwq = wq->fallback_pwq;
	} else {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			wq->pwq_by_cpu[cpu] = alloc_pwq(wq, &cpu_worker_pools[cpu][prio]);
			if (!wq->pwq_by_cpu[cpu])
				goto fail;
		}
	}
	mutex_lock(&wq->mutex);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
	list_add_tail(&wq->all_node, &workqueue_list);
	mutex_unlock(&wq_pool_mutex);
	return wq;
fail:
	destroy_pwqs(wq);
	mutex_unlock(&wq_pool_mutex);
	kfree(wq->node_limits);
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
	kfree(wq->node_limits);
	kfree(wq);
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & (WQ_BH_CONTEXT | WQ_STATE_ORDERED)))
		return;
	max_active = clamp_max_active(max_active, wq->name);
	mutex_lock(&wq->mutex);
	wq->requested_max_active = max_active;
	if (wq_is_unbound(wq) && wq->requested_min_active > max_active)
		wq->requested_min_active = max_active;
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

void workqueue_set_min_active(struct workqueue_struct *wq, int min_active)
{
	if (WARN_ON((wq->flags & (WQ_ANY_CPU | WQ_BH_CONTEXT | WQ_STATE_ORDERED)) != WQ_ANY_CPU))
		return;
	mutex_lock(&wq->mutex);
	wq->requested_min_active = min_active < 0 ? 0 : min_active;
	if (wq->requested_min_active > wq->requested_max_active)
		wq->requested_min_active = wq->requested_max_active;
	wq_adjust_max_active(wq);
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

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
	long ret = -ENODEV;

	cpus_read_lock();
	if (cpu >= 0 && cpu < NR_CPUS && cpu_online(cpu))
		ret = work_on_cpu_key(cpu, fn, arg, key);
	cpus_read_unlock();
	return ret;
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
	cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
			init_worker_pool(&cpu_worker_pools[cpu][i], cpu, i ? -20 : 0);
	}
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		init_worker_pool(&unbound_pools[i], -1, i ? -20 : 0);
		// They serve every CPU, all of them on node 0.
		unbound_pools[i].node = 0;
	}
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
	system_bh_wq = alloc_workqueue("events_bh", WQ_BH_CONTEXT, 0);
	system_bh_highpri_wq = alloc_workqueue("events_bh_highpri", WQ_BH_CONTEXT | WQ_HIGH_PRIORITY, 0);
	BUG_ON(!system_wq || !system_percpu_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_dfl_wq || !system_freezable_wq || !system_power_efficient_wq ||
	       !system_freezable_power_efficient_wq || !system_bh_wq || !system_bh_highpri_wq);
}

namespace {
// The default CPU-intensive threshold: 10 ms, longer on slow machines.
void wq_cpu_intensive_thresh_init()
{
	if (wq_cpu_intensive_thresh_us != ~0UL)
		return;
	unsigned long thresh = 10 * static_cast<unsigned long>(USEC_PER_MSEC);
	unsigned long bogo = loops_per_jiffy / 500000 * HZ;
	if (bogo < 1)
		bogo = 1;
	if (bogo < 4000) {
		const unsigned long long slow = 10000ULL * 4000 / bogo;
		thresh = slow < static_cast<unsigned long long>(USEC_PER_SEC) ? static_cast<unsigned long>(slow) : USEC_PER_SEC;
	}
	wq_cpu_intensive_thresh_us = thresh;
}
} // namespace

void workqueue_init(void)
{
	unsigned int cpu;

	wq_cpu_intensive_thresh_init();
	mutex_lock(&wq_pool_mutex);
	for_each_online_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			cpu_worker_pools[cpu][i].flags &= ~POOL_OFFLINE;
			BUG_ON(!create_worker(&cpu_worker_pools[cpu][i]));
		}
	}
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
		BUG_ON(!create_worker(&unbound_pools[i]));
	workqueues_online = true;
	mutex_unlock(&wq_pool_mutex);
}

void workqueue_init_topology(void)
{
	struct workqueue_struct *wq;

	mutex_lock(&wq_pool_mutex);
	wq_topo_initialized = true;
	list_for_each_entry(wq, &workqueue_list, all_node) {
		if (!wq_is_unbound(wq))
			continue;
		mutex_lock(&wq->mutex);
		wq_update_node_max_active(wq, -1);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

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
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = &cpu_worker_pools[cpu][i];
		spin_lock_irq(&pool->lock);
		pool->flags &= ~POOL_OFFLINE;
		spin_unlock_irq(&pool->lock);
	}
	return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = &cpu_worker_pools[cpu][i];
		spin_lock_irq(&pool->lock);
		pool->flags |= POOL_OFFLINE;
		spin_unlock_irq(&pool->lock);
	}
	return 0;
}

// Concurrency management: the scheduler tells a pool when one of its
// workers blocks or runs again, so that another one is woken only while
// none runs. All three hooks run on the worker's own CPU.
void wq_worker_sleeping(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));

	if ((worker->flags & WORKER_UNMANAGED_MASK) || worker->asleep)
		return;
	worker->asleep = 1;
	struct worker_pool *pool = worker->pool;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	// The flags may have changed before the lock was taken.
	if (!(worker->flags & WORKER_UNMANAGED_MASK)) {
		pool->running_count--;
		if (kick_pool(pool) && worker->running_pwq)
			worker->running_pwq->counters[stat_concurrency_wakeups]++;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
}

void wq_worker_running(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));

	if (!worker->asleep)
		return;
	// Only this CPU changes the count outside the pool lock.
	preempt_disable();
	if (!(worker->flags & WORKER_UNMANAGED_MASK))
		worker->pool->running_count++;
	preempt_enable();
	worker->run_start_ns = task->se.sum_exec_runtime;
	worker->asleep = 0;
}

// On each tick in a worker: charge the item's CPU time, and take an item
// that has run longer than the threshold out of concurrency management so
// that the pool's next item may start.
void wq_worker_tick(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	struct pool_workqueue *pwq = worker->running_pwq;
	struct worker_pool *pool = worker->pool;

	if (!pwq)
		return;
	pwq->counters[stat_cpu_time_us] += TICK_USEC;
	const unsigned long thresh = wq_cpu_intensive_thresh_us;
	if (!thresh || thresh == ~0UL)
		return;
	if ((worker->flags & WORKER_UNMANAGED_MASK) || worker->asleep ||
	    task->se.sum_exec_runtime - worker->run_start_ns < static_cast<u64>(thresh) * NSEC_PER_USEC)
		return;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	worker_set_flags(worker, WORKER_CPU_HEAVY);
	pwq->counters[stat_cpu_heavy]++;
	if (kick_pool(pool))
		pwq->counters[stat_concurrency_wakeups]++;
	spin_unlock_irqrestore(&pool->lock, flags);
}

work_func_t wq_worker_last_func(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	return worker ? worker->previous_func : nullptr;
}

module_param_named(cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, ulong, 0644);
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);

// What the in-kernel tests look at.

namespace {
struct worker_pool *test_pool(int cpu, bool highpri)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return &unbound_pools[highpri];
	return &cpu_worker_pools[cpu][highpri];
}
} // namespace

void wq_pool_counts_of(int cpu, bool highpri, struct wq_pool_counts *out)
{
	struct worker_pool *pool = test_pool(cpu, highpri);

	spin_lock_irq(&pool->lock);
	out->worker_count = pool->worker_count;
	out->idle_count = pool->idle_count;
	out->running_count = pool->running_count;
	out->ready = !list_empty(&pool->ready_items);
	out->idle_timer_armed = timer_pending(&pool->idle_check_timer);
	spin_unlock_irq(&pool->lock);
}

void wq_pool_age_idle_workers(int cpu, bool highpri, unsigned long ticks)
{
	struct worker_pool *pool = test_pool(cpu, highpri);
	struct worker *worker;

	spin_lock_irq(&pool->lock);
	list_for_each_entry(worker, &pool->idle_workers, entry)
		worker->idle_since -= ticks;
	spin_unlock_irq(&pool->lock);
	mod_timer(&pool->idle_check_timer, jiffies);
}

unsigned long wq_cpu_intensive_threshold_us(void) { return wq_cpu_intensive_thresh_us; }

void wq_force_rr_cpu(bool on) { wq_debug_force_rr_cpu = on; }

u64 wq_cpu_heavy_count(struct workqueue_struct *wq, int cpu)
{
	struct pool_workqueue *pwq = select_pwq(wq, cpu);
	spin_lock_irq(&pwq->pool->lock);
	const u64 n = pwq->counters[stat_cpu_heavy];
	spin_unlock_irq(&pwq->pool->lock);
	return n;
}
