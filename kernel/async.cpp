// Asynchronous function calls: each call gets a cookie one above the last
// and runs in the "async" work queue; waiting is expressed in cookies.
#include <kavro/async.h>
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

namespace {
constexpr int MAX_WORK = 32768;
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_item work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

async_cookie_t next_cookie = 1;
DEFINE_SPINLOCK(async_lock);
LIST_HEAD(async_global_pending);
atomic_t entry_count;
struct wait_queue_head async_done;
bool async_done_ready;
struct workqueue_struct *async_wq;

ASYNC_DOMAIN(async_dfl_domain);

struct wait_queue_head *done_queue()
{
	if (!__atomic_load_n(&async_done_ready, __ATOMIC_ACQUIRE)) {
		init_waitqueue_head(&async_done);
		__atomic_store_n(&async_done_ready, true, __ATOMIC_RELEASE);
	}
	return &async_done;
}

struct workqueue_struct *async_queue()
{
	if (!async_wq)
		async_init();
	return async_wq;
}

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	if (domain) {
		if (!list_empty(&domain->pending))
			ret = list_first_entry(&domain->pending, struct async_entry, domain_list)->cookie;
	} else if (!list_empty(&async_global_pending)) {
		ret = list_first_entry(&async_global_pending, struct async_entry, global_list)->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

void async_run_entry_fn(struct work_item *work)
{
	auto *entry = container_of(work, struct async_entry, work);
	unsigned long flags;

	entry->func(entry->data, entry->cookie);
	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	wake_up_all(done_queue());
}

async_cookie_t __async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain,
					    struct async_entry *entry)
{
	unsigned long flags;

	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;
	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	queue_work_node(node, async_queue(), &entry->work);
	return newcookie;
}
} // namespace

void async_init(void)
{
	if (async_wq)
		return;
	async_wq = alloc_workqueue("async", WQ_ANY_CPU, 0);
	BUG_ON(!async_wq);
	workqueue_set_min_active(async_wq, WQ_DFL_ACTIVE);
}

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
	auto *entry = static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_ATOMIC));

	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		unsigned long flags;
		spin_lock_irqsave(&async_lock, flags);
		async_cookie_t newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		func(data, newcookie);
		return newcookie;
	}
	return __async_schedule_node_domain(func, data, node, domain, entry);
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_schedule_dev_nocall(async_func_t func, struct device *dev)
{
	auto *entry = static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_KERNEL));

	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		return false;
	}
	__async_schedule_node_domain(func, dev, -1, &async_dfl_domain, entry);
	return true;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	// Calls wait in the work queue: flushing it lets a queue without
	// workers make progress, and sleeps otherwise.
	while (lowest_in_progress(domain) < cookie)
		flush_workqueue(async_queue());
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }
void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }
void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

bool current_is_async(void)
{
	struct work_item *work = current_work();
	return work && work->func == async_run_entry_fn;
}
