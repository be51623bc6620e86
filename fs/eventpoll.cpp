// epoll: an instance watches many files through wake-up callbacks on their
// wait queues and reports the ready ones; instances may watch instances,
// with loop and path-count checks keeping the nesting bounded.
#include <kavro/anon_inodes.h>
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/eventpoll.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/init.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/poll.h>
#include <kavro/rbtree.h>
#include <kavro/rcupdate.h>
#include <kavro/read_write.h>
#include <kavro/refcount.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <kavro/wait.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

// Control bits of an item's events, never reported.
constexpr u32 EPOLLEXCLUSIVE = 1u << 28;
constexpr u32 EPOLLWAKEUP = 1u << 29;
constexpr u32 EPOLLONESHOT = 1u << 30;
constexpr u32 EPOLLET = 1u << 31;
constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr u32 EPOLLINOUT_BITS = POLLIN | POLLOUT;
constexpr u32 EPOLLEXCLUSIVE_OK_BITS = EPOLLINOUT_BITS | POLLERR | POLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
// Wake-up keys: the queue is being freed; passed on to pollers of an instance.
constexpr u32 POLLFREE = 0x4000;
constexpr u32 EPOLL_URING_WAKE = 0x8000000;

constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
constexpr int EP_MAX_NESTS = 4;
constexpr int EP_MAX_EVENTS = 0x7fffffff / 12;
constexpr u32 EPOLL_CLOEXEC = O_CLOEXEC;

// Busy-poll parameter commands and limits.
constexpr unsigned int EPIOCSPARAMS = 0x40088a01, EPIOCGPARAMS = 0x80088a02;
constexpr u16 NAPI_POLL_WEIGHT = 64;

struct epoll_item;
// "No scan in progress" on the overflow list; "not chained" on an item.
inline struct epoll_item *ep_unactive() { return reinterpret_cast<struct epoll_item *>(-1L); }

struct epoll_event {
	u32 events;
	u64 data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12);

struct epoll_params {
	u32 busy_poll_usecs;
	u16 busy_poll_budget;
	u8 prefer_busy_poll;
	u8 pad;
};

// The per-file list of items watching an ordinary file, hung on f_ep.
struct epoll_file_head {
	struct hlist_head epitems;
	struct epoll_file_head *next; // on the check list; null otherwise
	struct file *file;            // referenced while on the check list
};

// One wait queue a watched file registered an item on.
struct epoll_wait_link {
	struct epoll_wait_link *next;
	struct epoll_item *base;
	struct wait_entry wait;
	struct wait_queue_head *whead; // null once its owner freed the queue
};

} // namespace

struct eventpoll {
	struct mutex mtx;
	struct wait_queue_head wq;
	struct wait_queue_head poll_wait;
	struct list_head rdllist;
	spinlock_word lock;
	unsigned int seq;
	struct rb_tree_cached rbr;
	struct epoll_item *ovflist;
	struct uid_record *user;
	struct file *file;
	u64 gen;
	struct hlist_head refs;
	u8 loop_check_depth;
	refcount_t refcount;
	unsigned int napi_id;
	u32 busy_poll_usecs;
	u16 busy_poll_budget;
	bool prefer_busy_poll;
	struct rcu_callback rcu;
};

namespace {

struct epoll_item {
	union {
		struct rb_node rbn;
		struct rcu_callback rcu; // after removal from the tree
	};
	struct list_head rdllink;
	struct epoll_item *next; // overflow chain
	struct file *file;
	int fd;
	bool dying;
	struct epoll_wait_link *pwqlist;
	struct eventpoll *ep;
	struct hlist_node fllink;
	struct epoll_event event;
};

// The queueing procedure's table while an item is inserted.
struct ep_pqueue {
	poll_table pt;
	struct epoll_item *epi; // null once a link allocation failed
};

struct kmem_cache *epi_cache, *pwq_cache, *ephead_cache;

unsigned long max_user_watches;
DEFINE_MUTEX(epnested_mutex);
u64 loop_check_gen;
struct eventpoll *inserting_into;
struct epoll_file_head *tfile_check_list = reinterpret_cast<struct epoll_file_head *>(-1L);
inline struct epoll_file_head *check_list_end() { return reinterpret_cast<struct epoll_file_head *>(-1L); }
const int path_limits[EP_MAX_NESTS + 1] = {1000, 500, 100, 50, 10};
int path_count[EP_MAX_NESTS + 1];

extern const struct file_operations eventpoll_fops;

inline bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }
inline bool ep_is_linked(const struct epoll_item *epi) { return !list_empty(&epi->rdllink); }
inline bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }
inline struct epoll_wait_link *ep_pwq_from_wait(struct wait_entry *p)
{
	return container_of(p, struct epoll_wait_link, wait);
}
inline void *poll_key(u32 mask) { return reinterpret_cast<void *>(static_cast<unsigned long>(mask)); }

// A reference on a watched file, unless its last one is already gone.
struct file *epi_fget(const struct epoll_item *epi)
{
	struct file *file = epi->file;
	return atomic_long_inc_not_zero(&file->f_count) ? file : nullptr;
}

void ep_seq_begin(struct eventpoll *ep) { WRITE_ONCE(ep->seq, ep->seq + 1); smp_wmb(); }
void ep_seq_end(struct eventpoll *ep) { smp_wmb(); WRITE_ONCE(ep->seq, ep->seq + 1); }

// Whether events may be available, without the lock: a scan in progress
// or a change of the sequence meanwhile counts as available.
bool ep_events_available(struct eventpoll *ep)
{
	unsigned int seq;
	while ((seq = READ_ONCE(ep->seq)) & 1)
		cpu_relax();
	smp_rmb();
	const bool avail = READ_ONCE(ep->rdllist.next) != &ep->rdllist || READ_ONCE(ep->ovflist) != ep_unactive();
	smp_rmb();
	return avail || READ_ONCE(ep->seq) != seq;
}

void ep_get(struct eventpoll *ep) { refcount_inc(&ep->refcount); }
bool ep_refcount_dec_and_test(struct eventpoll *ep) { return refcount_dec_and_test(&ep->refcount); }

void ep_free_rcu(struct rcu_callback *head) { kfree(container_of(head, struct eventpoll, rcu)); }

void ep_free(struct eventpoll *ep)
{
	free_uid(ep->user);
	call_rcu(&ep->rcu, ep_free_rcu);
}

void epi_free_rcu(struct rcu_callback *head)
{
	kmem_cache_free(epi_cache, container_of(head, struct epoll_item, rcu));
}

// Wakes the pollers of the instance's own file.
void ep_poll_safewake(struct eventpoll *ep, u32 key_bits)
{
	__wake_up(&ep->poll_wait, TASK_NORMAL, 1, poll_key(POLLIN | key_bits));
}

// Scans: the ready list moves to a private list and callbacks chain their
// items on the overflow list until the scan is done.
void ep_start_scan(struct eventpoll *ep, struct list_head *txlist)
{
	spin_lock_irq(&ep->lock);
	ep_seq_begin(ep);
	list_splice_init(&ep->rdllist, txlist);
	WRITE_ONCE(ep->ovflist, nullptr);
	ep_seq_end(ep);
	spin_unlock_irq(&ep->lock);
}

void ep_wake_wq_locked(struct eventpoll *ep)
{
	if (waitqueue_active(&ep->wq))
		__wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
}

void ep_done_scan(struct eventpoll *ep, struct list_head *txlist)
{
	spin_lock_irq(&ep->lock);
	struct epoll_item *nepi = READ_ONCE(ep->ovflist);
	while (nepi) {
		struct epoll_item *epi = nepi;
		nepi = epi->next;
		epi->next = ep_unactive();
		if (!ep_is_linked(epi))
			list_add(&epi->rdllink, &ep->rdllist);
	}
	ep_seq_begin(ep);
	WRITE_ONCE(ep->ovflist, ep_unactive());
	list_splice(txlist, &ep->rdllist);
	ep_seq_end(ep);
	if (!list_empty(&ep->rdllist))
		ep_wake_wq_locked(ep);
	spin_unlock_irq(&ep->lock);
}

u32 ep_item_poll(struct epoll_item *epi, poll_table *pt, int depth);

// Polls an instance: readable when one of its items reports an event.
u32 __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth)
{
	struct eventpoll *ep = static_cast<struct eventpoll *>(file->private_data);
	poll_wait(file, &ep->poll_wait, wait);
	poll_table pt = {nullptr, 0};
	LIST_HEAD(txlist);
	u32 res = 0;
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	struct epoll_item *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		if (ep_item_poll(epi, &pt, depth + 1)) {
			res = POLLIN | POLLRDNORM;
			break;
		}
		list_del_init(&epi->rdllink);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

// The watched file's events of interest; 0 for a file being released.
u32 ep_item_poll(struct epoll_item *epi, poll_table *pt, int depth)
{
	struct file *file = epi_fget(epi);
	if (!file)
		return 0;
	pt->key = epi->event.events;
	u32 res;
	if (!is_file_epoll(file))
		res = vfs_poll(file, pt);
	else
		res = __ep_eventpoll_poll(file, pt, depth);
	fput(file);
	return res & epi->event.events;
}

unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait) { return __ep_eventpoll_poll(file, wait, 0); }

// The wake function of every link: queues the item as ready and wakes the
// instance's sleepers. Runs under the watched queue's lock, in any context.
int ep_poll_callback(struct wait_entry *wait, unsigned int, int sync, void *key)
{
	struct epoll_wait_link *pwq = ep_pwq_from_wait(wait);
	struct epoll_item *epi = pwq->base;
	struct eventpoll *ep = epi->ep;
	const u32 pollflags = static_cast<u32>(reinterpret_cast<unsigned long>(key));
	int ewake = 0;
	bool pwake = false;
	unsigned long flags = _raw_spin_lock_irqsave(&ep->lock);
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (pollflags && !(pollflags & epi->event.events))
		goto out_unlock;
	if (READ_ONCE(ep->ovflist) != ep_unactive()) {
		if (epi->next == ep_unactive()) {
			epi->next = READ_ONCE(ep->ovflist);
			WRITE_ONCE(ep->ovflist, epi);
		}
	} else if (!ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
	}
	if (waitqueue_active(&ep->wq)) {
		if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
			switch (pollflags & EPOLLINOUT_BITS) {
			case POLLIN:
				ewake = (epi->event.events & POLLIN) ? 1 : 0;
				break;
			case POLLOUT:
				ewake = (epi->event.events & POLLOUT) ? 1 : 0;
				break;
			case 0:
				ewake = 1;
				break;
			default:
				break;
			}
		}
		if (sync)
			__wake_up_sync_key(&ep->wq, TASK_NORMAL, nullptr);
		else
			__wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
	}
	if (waitqueue_active(&ep->poll_wait))
		pwake = true;
out_unlock:
	_raw_spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		ep_poll_safewake(ep, pollflags & EPOLL_URING_WAKE);
	if (!(epi->event.events & EPOLLEXCLUSIVE))
		ewake = 1;
	if (pollflags & POLLFREE) {
		// The queue's owner frees it: nothing may touch the link from
		// the queue side after this.
		list_del_init(&wait->entry);
		__atomic_store_n(&pwq->whead, nullptr, __ATOMIC_RELEASE);
	}
	return ewake;
}

// Registers the item being inserted on one of the watched file's queues.
void ep_ptable_queue_proc(struct file *, struct wait_queue_head *whead, poll_table *pt)
{
	struct ep_pqueue *epq = container_of(pt, struct ep_pqueue, pt);
	struct epoll_item *epi = epq->epi;
	if (!epi)
		return;
	struct epoll_wait_link *pwq = static_cast<struct epoll_wait_link *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
	if (!pwq) {
		epq->epi = nullptr;
		return;
	}
	INIT_LIST_HEAD(&pwq->wait.entry);
	pwq->wait.flags = 0;
	pwq->wait.priv = nullptr;
	pwq->wait.func = ep_poll_callback;
	pwq->whead = whead;
	pwq->base = epi;
	if (epi->event.events & EPOLLEXCLUSIVE)
		add_wait_queue_exclusive(whead, &pwq->wait);
	else
		add_wait_queue(whead, &pwq->wait);
	pwq->next = epi->pwqlist;
	epi->pwqlist = pwq;
}

void ep_remove_wait_queue(struct epoll_wait_link *pwq)
{
	rcu_read_lock();
	struct wait_queue_head *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

void ep_unregister_pollwait(struct epoll_item *epi)
{
	struct epoll_wait_link **p = &epi->pwqlist;
	struct epoll_wait_link *pwq;
	while ((pwq = *p) != nullptr) {
		*p = pwq->next;
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

void free_ephead(struct epoll_file_head *head)
{
	if (head)
		kmem_cache_free(ephead_cache, head);
}

// Removes an item (instance mtx held). Without force, an item whose file is
// being released is left to that release, and false returned.
bool __ep_remove(struct eventpoll *ep, struct epoll_item *epi, bool force)
{
	struct file *file = epi->file;
	ep_unregister_pollwait(epi);
	struct file *ref = nullptr;
	if (!force) {
		if (READ_ONCE(epi->dying))
			return false;
		ref = epi_fget(epi);
		if (!ref)
			return false;
	}
	struct epoll_file_head *to_free = nullptr;
	spin_lock(&file->f_lock);
	struct hlist_head *head = static_cast<struct hlist_head *>(file->f_ep);
	if (head->first == &epi->fllink && !epi->fllink.next) {
		WRITE_ONCE(file->f_ep, nullptr);
		if (!is_file_epoll(file)) {
			struct epoll_file_head *v = container_of(head, struct epoll_file_head, epitems);
			if (!__atomic_load_n(&v->next, __ATOMIC_ACQUIRE))
				to_free = v;
		}
	}
	__hlist_del(&epi->fllink);
	spin_unlock(&file->f_lock);
	free_ephead(to_free);
	rb_erase_cached(&epi->rbn, &ep->rbr);
	spin_lock_irq(&ep->lock);
	if (ep_is_linked(epi))
		list_del_init(&epi->rdllink);
	spin_unlock_irq(&ep->lock);
	call_rcu(&epi->rcu, epi_free_rcu);
	atomic_long_dec(&ep->user->epoll_watches);
	if (ref)
		fput(ref);
	return true;
}

void ep_remove_safe(struct eventpoll *ep, struct epoll_item *epi)
{
	if (__ep_remove(ep, epi, false))
		WARN_ON_ONCE(ep_refcount_dec_and_test(ep));
}

void ep_clear_and_put(struct eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(ep, 0);
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		ep_unregister_pollwait(rb_entry(rbp, struct epoll_item, rbn));
		cond_resched();
	}
	struct rb_node *next;
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = next) {
		next = rb_next(rbp);
		ep_remove_safe(ep, rb_entry(rbp, struct epoll_item, rbn));
		cond_resched();
	}
	const bool dispose = ep_refcount_dec_and_test(ep);
	mutex_unlock(&ep->mtx);
	if (dispose)
		ep_free(ep);
}

int ep_eventpoll_release(struct inode *, struct file *file)
{
	struct eventpoll *ep = static_cast<struct eventpoll *>(file->private_data);
	if (ep)
		ep_clear_and_put(ep);
	return 0;
}

int ep_cmp_ffd(const struct file *f1, int fd1, const struct file *f2, int fd2)
{
	if (f1 != f2)
		return f1 > f2 ? 1 : -1;
	return fd1 - fd2;
}

struct epoll_item *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	for (struct rb_node *rbp = ep->rbr.rb_root.rb_node; rbp;) {
		struct epoll_item *epi = rb_entry(rbp, struct epoll_item, rbn);
		const int kcmp = ep_cmp_ffd(file, fd, epi->file, epi->fd);
		if (kcmp > 0)
			rbp = rbp->right;
		else if (kcmp < 0)
			rbp = rbp->left;
		else
			return epi;
	}
	return nullptr;
}

void ep_rbtree_insert(struct eventpoll *ep, struct epoll_item *epi)
{
	struct rb_node **p = &ep->rbr.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*p) {
		parent = *p;
		struct epoll_item *epic = rb_entry(parent, struct epoll_item, rbn);
		if (ep_cmp_ffd(epi->file, epi->fd, epic->file, epic->fd) > 0) {
			p = &parent->right;
			leftmost = false;
		} else {
			p = &parent->left;
		}
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

// Path checks. A file reachable through many paths of nested instances
// would make one wake-up cost too much.
int path_count_inc(int nests)
{
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

int reverse_path_check_proc(struct hlist_head *refs, int depth)
{
	if (depth > EP_MAX_NESTS)
		return -1;
	int error = 0;
	for (struct hlist_node *n = READ_ONCE(refs->first); n; n = READ_ONCE(n->next)) {
		struct epoll_item *epi = hlist_entry(n, struct epoll_item, fllink);
		struct hlist_head *up = &epi->ep->refs;
		if (!READ_ONCE(up->first))
			error = path_count_inc(depth);
		else
			error = reverse_path_check_proc(up, depth + 1);
		if (error)
			break;
	}
	return error;
}

int reverse_path_check(void)
{
	for (struct epoll_file_head *p = tfile_check_list; p != check_list_end(); p = p->next) {
		for (int &c : path_count)
			c = 0;
		rcu_read_lock();
		const int error = reverse_path_check_proc(&p->epitems, 0);
		rcu_read_unlock();
		if (error)
			return error;
	}
	return 0;
}

// Puts a watched ordinary file on the check list (nested mutex held).
void list_file(struct file *file)
{
	struct epoll_file_head *head = container_of(static_cast<struct hlist_head *>(file->f_ep),
						    struct epoll_file_head, epitems);
	if (head->next)
		return;
	// A file already being freed needs no path check.
	if (!atomic_long_inc_not_zero(&file->f_count))
		return;
	head->file = file;
	head->next = tfile_check_list;
	tfile_check_list = head;
}

void clear_tfile_check_list(void)
{
	while (tfile_check_list != check_list_end()) {
		struct epoll_file_head *head = tfile_check_list;
		tfile_check_list = head->next;
		struct file *file = head->file;
		head->file = nullptr;
		spin_lock(&file->f_lock);
		__atomic_store_n(&head->next, nullptr, __ATOMIC_RELEASE);
		const bool unused = !head->epitems.first;
		spin_unlock(&file->f_lock);
		if (unused)
			free_ephead(head);
		fput(file);
	}
}

// The depth below ep (nested mutex held): 1 + the deepest child instance,
// or more than EP_MAX_NESTS when the insertion target is reachable.
int ep_loop_check_proc(struct eventpoll *ep, int depth)
{
	if (ep->gen == loop_check_gen)
		return ep->loop_check_depth;
	int result = 0;
	mutex_lock(&ep->mtx);
	ep->gen = loop_check_gen;
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epoll_item *epi = rb_entry(rbp, struct epoll_item, rbn);
		if (is_file_epoll(epi->file)) {
			struct eventpoll *ep_tovisit = static_cast<struct eventpoll *>(epi->file->private_data);
			if (ep_tovisit == inserting_into || depth > EP_MAX_NESTS) {
				result = EP_MAX_NESTS + 1;
			} else {
				const int d = ep_loop_check_proc(ep_tovisit, depth + 1) + 1;
				if (d > result)
					result = d;
			}
			if (result > EP_MAX_NESTS)
				break;
		} else {
			list_file(epi->file);
		}
	}
	ep->loop_check_depth = static_cast<u8>(result);
	mutex_unlock(&ep->mtx);
	return result;
}

// The depth above ep: how many instances watch it, transitively.
int ep_get_upwards_depth_proc(struct eventpoll *ep, int depth)
{
	if (ep->gen == loop_check_gen)
		return ep->loop_check_depth;
	int result = 0;
	for (struct hlist_node *n = READ_ONCE(ep->refs.first); n; n = READ_ONCE(n->next)) {
		struct epoll_item *epi = hlist_entry(n, struct epoll_item, fllink);
		const int d = ep_get_upwards_depth_proc(epi->ep, depth + 1) + 1;
		if (d > result)
			result = d;
	}
	ep->gen = loop_check_gen;
	ep->loop_check_depth = static_cast<u8>(result);
	return result;
}

int ep_loop_check(struct eventpoll *ep, struct eventpoll *to)
{
	inserting_into = ep;
	const int depth = ep_loop_check_proc(to, 0);
	if (depth > EP_MAX_NESTS)
		return -1;
	rcu_read_lock();
	const int upwards_depth = ep_get_upwards_depth_proc(ep, 0);
	rcu_read_unlock();
	return depth + 1 + upwards_depth > EP_MAX_NESTS ? -1 : 0;
}

// Links the item into the watched file's list of watchers.
int attach_epitem(struct file *file, struct epoll_item *epi)
{
	struct epoll_file_head *to_free = nullptr;
	struct hlist_head *head = nullptr;
	if (is_file_epoll(file))
		head = &static_cast<struct eventpoll *>(file->private_data)->refs;
	for (;;) {
		if (!head && !READ_ONCE(file->f_ep)) {
			to_free = static_cast<struct epoll_file_head *>(kmem_cache_zalloc(ephead_cache, GFP_KERNEL));
			if (!to_free)
				return -ENOMEM;
			head = &to_free->epitems;
		}
		spin_lock(&file->f_lock);
		if (!file->f_ep) {
			if (!head) {
				spin_unlock(&file->f_lock);
				continue;
			}
			file->f_ep = head;
			to_free = nullptr;
		}
		hlist_add_head(&epi->fllink, static_cast<struct hlist_head *>(file->f_ep));
		spin_unlock(&file->f_lock);
		free_ephead(to_free);
		return 0;
	}
}

void ep_mark_ready(struct eventpoll *ep, struct epoll_item *epi)
{
	bool pwake = false;
	spin_lock_irq(&ep->lock);
	if (!ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_wake_wq_locked(ep);
		pwake = waitqueue_active(&ep->poll_wait);
	}
	spin_unlock_irq(&ep->lock);
	if (pwake)
		ep_poll_safewake(ep, 0);
}

int ep_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd, bool full_check)
{
	struct eventpoll *tep = is_file_epoll(tfile) ? static_cast<struct eventpoll *>(tfile->private_data) : nullptr;
	if (static_cast<unsigned long>(atomic_long_add_return(1, &ep->user->epoll_watches)) > max_user_watches) {
		atomic_long_dec(&ep->user->epoll_watches);
		return -ENOSPC;
	}
	struct epoll_item *epi = static_cast<struct epoll_item *>(kmem_cache_zalloc(epi_cache, GFP_KERNEL));
	if (!epi) {
		atomic_long_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&epi->rdllink);
	epi->ep = ep;
	epi->file = tfile;
	epi->fd = fd;
	epi->event = *event;
	epi->next = ep_unactive();
	if (tep)
		mutex_lock(&tep->mtx);
	if (attach_epitem(tfile, epi) < 0) {
		if (tep)
			mutex_unlock(&tep->mtx);
		kmem_cache_free(epi_cache, epi);
		atomic_long_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	if (full_check && !tep)
		list_file(tfile);
	ep_rbtree_insert(ep, epi);
	if (tep)
		mutex_unlock(&tep->mtx);
	ep_get(ep);
	if (full_check && reverse_path_check()) {
		ep_remove_safe(ep, epi);
		return -EINVAL;
	}
	struct ep_pqueue epq = {{ep_ptable_queue_proc, 0}, epi};
	const u32 revents = ep_item_poll(epi, &epq.pt, 1);
	if (!epq.epi) {
		ep_remove_safe(ep, epi);
		return -ENOMEM;
	}
	if (revents)
		ep_mark_ready(ep, epi);
	return 0;
}

int ep_modify(struct eventpoll *ep, struct epoll_item *epi, const struct epoll_event *event)
{
	WRITE_ONCE(epi->event.events, event->events);
	epi->event.data = event->data;
	// The new mask is seen by callbacks before the re-poll tests the file.
	smp_mb();
	poll_table pt = {nullptr, 0};
	if (ep_item_poll(epi, &pt, 1))
		ep_mark_ready(ep, epi);
	return 0;
}

// Copies ready events to the user; the count, or -EFAULT when none went.
int ep_send_events(struct eventpoll *ep, struct epoll_event __user *events, int maxevents)
{
	if (fatal_signal_pending(current))
		return -EINTR;
	poll_table pt = {nullptr, 0};
	LIST_HEAD(txlist);
	int res = 0;
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	struct epoll_item *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		if (res >= maxevents)
			break;
		list_del_init(&epi->rdllink);
		const u32 revents = ep_item_poll(epi, &pt, 1);
		if (!revents)
			continue;
		const struct epoll_event ev = {revents, epi->event.data};
		if (copy_to_user(events + res, &ev, sizeof(ev))) {
			list_add(&epi->rdllink, &txlist);
			if (!res)
				res = -EFAULT;
			break;
		}
		res++;
		if (epi->event.events & EPOLLONESHOT) {
			epi->event.events &= EP_PRIVATE_BITS;
		} else if (!(epi->event.events & EPOLLET)) {
			// Level-triggered items are polled again on the next harvest.
			spin_lock_irq(&ep->lock);
			list_add_tail(&epi->rdllink, &ep->rdllist);
			spin_unlock_irq(&ep->lock);
		}
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

// Wakes the sleeper and always unlinks it, so that a timed-out sleeper can
// tell whether a wake-up came.
int ep_autoremove_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	const int ret = default_wake_function(wq_entry, mode, sync, key);
	list_del_init(&wq_entry->entry);
	return ret;
}

int ep_poll(struct eventpoll *ep, struct epoll_event __user *events, int maxevents, struct timespec64 *timeout)
{
	u64 slack = 0;
	bool timed_out = false;
	ktime_t expires, *to = nullptr;
	if (timeout && (timeout->tv_sec | timeout->tv_nsec)) {
		slack = select_estimate_accuracy(timeout);
		if (timeout->tv_sec < KTIME_SEC_MAX) {
			expires = timespec64_to_ns(timeout);
			to = &expires;
		}
	} else if (timeout) {
		timed_out = true;
	}
	bool eavail = ep_events_available(ep);
	for (;;) {
		if (eavail) {
			const int res = ep_send_events(ep, events, maxevents);
			if (res)
				return res;
		}
		if (timed_out)
			return 0;
		if (signal_pending(current))
			return -EINTR;
		struct wait_entry wait;
		init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
		wait.func = ep_autoremove_wake_function;
		spin_lock_irq(&ep->lock);
		__set_current_state(TASK_INTERRUPTIBLE);
		eavail = ep_events_available(ep);
		if (!eavail) {
			// The most recent sleeper is woken first.
			_raw_spin_lock(&ep->wq.lock);
			list_add(&wait.entry, &ep->wq.head);
			_raw_spin_unlock(&ep->wq.lock);
		}
		spin_unlock_irq(&ep->lock);
		if (!eavail)
			timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
		__set_current_state(TASK_RUNNING);
		eavail = true;
		if (READ_ONCE(wait.entry.next) != &wait.entry) {
			spin_lock_irq(&ep->lock);
			_raw_spin_lock(&ep->wq.lock);
			if (timed_out)
				eavail = list_empty(&wait.entry);
			list_del_init(&wait.entry);
			_raw_spin_unlock(&ep->wq.lock);
			spin_unlock_irq(&ep->lock);
		}
	}
}

void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventpoll *ep = static_cast<struct eventpoll *>(f->private_data);
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epoll_item *epi = rb_entry(rbp, struct epoll_item, rbn);
		struct inode *inode = file_inode(epi->file);
		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->fd,
			   epi->event.events, static_cast<unsigned long long>(epi->event.data),
			   static_cast<long long>(epi->file->f_pos), inode->i_ino,
			   static_cast<unsigned int>(inode->i_sb->s_dev));
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

long ep_eventpoll_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (!is_file_epoll(file))
		return -EINVAL;
	struct eventpoll *ep = static_cast<struct eventpoll *>(file->private_data);
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	struct epoll_params epoll_params;
	switch (cmd) {
	case EPIOCSPARAMS:
		if (copy_from_user(&epoll_params, uarg, sizeof(epoll_params)))
			return -EFAULT;
		if (epoll_params.pad || epoll_params.busy_poll_usecs > 0x7fffffffu || epoll_params.prefer_busy_poll > 1)
			return -EINVAL;
		if (epoll_params.busy_poll_budget > NAPI_POLL_WEIGHT && !capable(CAP_NET_ADMIN))
			return -EPERM;
		WRITE_ONCE(ep->busy_poll_usecs, epoll_params.busy_poll_usecs);
		WRITE_ONCE(ep->busy_poll_budget, epoll_params.busy_poll_budget);
		WRITE_ONCE(ep->prefer_busy_poll, epoll_params.prefer_busy_poll != 0);
		return 0;
	case EPIOCGPARAMS:
		epoll_params = {};
		epoll_params.busy_poll_usecs = READ_ONCE(ep->busy_poll_usecs);
		epoll_params.busy_poll_budget = READ_ONCE(ep->busy_poll_budget);
		epoll_params.prefer_busy_poll = READ_ONCE(ep->prefer_busy_poll);
		if (copy_to_user(uarg, &epoll_params, sizeof(epoll_params)))
			return -EFAULT;
		return 0;
	default:
		return -EINVAL;
	}
}

const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.unlocked_ioctl = ep_eventpoll_ioctl,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

int ep_alloc(struct eventpoll **pep)
{
	struct eventpoll *ep = static_cast<struct eventpoll *>(kzalloc(sizeof(*ep), GFP_KERNEL));
	if (!ep)
		return -ENOMEM;
	mutex_init(&ep->mtx);
	spin_lock_init(&ep->lock);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT_CACHED;
	ep->ovflist = ep_unactive();
	ep->user = get_uid(current_cred()->user_rec);
	refcount_set(&ep->refcount, 1);
	*pep = ep;
	return 0;
}

int do_epoll_create(int flags)
{
	if (static_cast<u32>(flags) & ~EPOLL_CLOEXEC)
		return -EINVAL;
	struct eventpoll *ep = nullptr;
	int error = ep_alloc(&ep);
	if (error < 0)
		return error;
	const unsigned int oflags = O_RDWR | (static_cast<u32>(flags) & O_CLOEXEC);
	const int fd = get_unused_fd_flags(oflags);
	if (fd < 0) {
		ep_clear_and_put(ep);
		return fd;
	}
	struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, static_cast<int>(oflags));
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		ep_clear_and_put(ep);
		return static_cast<int>(PTR_ERR(file));
	}
	ep->file = file;
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

int epoll_mutex_lock(struct mutex *mutex, bool nonblock)
{
	if (!nonblock) {
		mutex_lock(mutex);
		return 0;
	}
	return mutex_trylock(mutex) ? 0 : -EAGAIN;
}

int do_epoll_ctl(int epfd, int op, int fd, struct epoll_event *epds, bool nonblock)
{
	struct fd f = fdget(static_cast<unsigned int>(epfd));
	if (fd_empty(f))
		return -EBADF;
	int error = -EBADF;
	bool full_check = false;
	struct eventpoll *ep = nullptr;
	struct fd tf = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(tf))
		goto error_fput;
	error = -EPERM;
	if (!fd_file(tf)->f_op->poll)
		goto error_tgt_fput;
	if (ep_op_has_event(op) && (epds->events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds->events &= ~EPOLLWAKEUP;
	error = -EINVAL;
	if (fd_file(f) == fd_file(tf) || !is_file_epoll(fd_file(f)))
		goto error_tgt_fput;
	if (ep_op_has_event(op) && (epds->events & EPOLLEXCLUSIVE)) {
		if (op == EPOLL_CTL_MOD)
			goto error_tgt_fput;
		if (op == EPOLL_CTL_ADD &&
		    (is_file_epoll(fd_file(tf)) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
			goto error_tgt_fput;
	}
	ep = static_cast<struct eventpoll *>(fd_file(f)->private_data);
	error = epoll_mutex_lock(&ep->mtx, nonblock);
	if (error)
		goto error_tgt_fput;
	if (op == EPOLL_CTL_ADD) {
		if (READ_ONCE(fd_file(f)->f_ep) || ep->gen == loop_check_gen || is_file_epoll(fd_file(tf))) {
			mutex_unlock(&ep->mtx);
			error = epoll_mutex_lock(&epnested_mutex, nonblock);
			if (error)
				goto error_tgt_fput;
			loop_check_gen++;
			full_check = true;
			if (is_file_epoll(fd_file(tf))) {
				struct eventpoll *tep = static_cast<struct eventpoll *>(fd_file(tf)->private_data);
				error = -ELOOP;
				if (ep_loop_check(ep, tep) != 0)
					goto error_tgt_fput;
			}
			error = epoll_mutex_lock(&ep->mtx, nonblock);
			if (error)
				goto error_tgt_fput;
		}
	}
	{
		struct epoll_item *epi = ep_find(ep, fd_file(tf), fd);
		error = -EINVAL;
		switch (op) {
		case EPOLL_CTL_ADD:
			if (!epi) {
				epds->events |= POLLERR | POLLHUP;
				error = ep_insert(ep, epds, fd_file(tf), fd, full_check);
			} else {
				error = -EEXIST;
			}
			break;
		case EPOLL_CTL_DEL:
			if (epi) {
				ep_remove_safe(ep, epi);
				error = 0;
			} else {
				error = -ENOENT;
			}
			break;
		case EPOLL_CTL_MOD:
			if (epi) {
				if (!(epi->event.events & EPOLLEXCLUSIVE)) {
					epds->events |= POLLERR | POLLHUP;
					error = ep_modify(ep, epi, epds);
				}
			} else {
				error = -ENOENT;
			}
			break;
		default:
			break;
		}
	}
	mutex_unlock(&ep->mtx);
error_tgt_fput:
	if (full_check) {
		clear_tfile_check_list();
		loop_check_gen++;
		mutex_unlock(&epnested_mutex);
	}
	fdput(tf);
error_fput:
	fdput(f);
	return error;
}

int do_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, struct timespec64 *to)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(events, static_cast<size_t>(maxevents) * sizeof(struct epoll_event)))
		return -EFAULT;
	struct fd f = fdget(static_cast<unsigned int>(epfd));
	if (fd_empty(f))
		return -EBADF;
	int error = -EINVAL;
	if (is_file_epoll(fd_file(f)))
		error = ep_poll(static_cast<struct eventpoll *>(fd_file(f)->private_data), events, maxevents, to);
	fdput(f);
	return error;
}

// The end time of a timeout in ms: null for none (negative), zero for 0.
struct timespec64 *ep_timeout_to_timespec(struct timespec64 *to, long ms)
{
	if (ms < 0)
		return nullptr;
	if (!ms) {
		to->tv_sec = 0;
		to->tv_nsec = 0;
		return to;
	}
	struct timespec64 now;
	ktime_get_ts64(&now);
	const struct timespec64 delta = {ms / MSEC_PER_SEC, static_cast<long>(NSEC_PER_MSEC * (ms % MSEC_PER_SEC))};
	*to = timespec64_add_safe(now, delta);
	return to;
}

int do_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, struct timespec64 *to,
		   const u64 __user *sigmask, size_t sigsetsize)
{
	int error = set_user_sigmask(sigmask, sigsetsize);
	if (error)
		return error;
	error = do_epoll_wait(epfd, events, maxevents, to);
	restore_saved_sigmask_unless(error == -EINTR);
	return error;
}

inline void __user *uptr(unsigned long v) { return reinterpret_cast<void __user *>(v); }

unsigned long long_zero = 0, long_max = 0x7fffffff;

const struct ctl_table epoll_table[] = {
	{.procname = "max_user_watches",
	 .data = &max_user_watches,
	 .maxlen = sizeof(max_user_watches),
	 .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax,
	 .extra1 = &long_zero,
	 .extra2 = &long_max},
};

} // namespace

struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff)
{
	if (!is_file_epoll(file))
		return ERR_PTR<struct file>(-EINVAL);
	struct eventpoll *ep = static_cast<struct eventpoll *>(file->private_data);
	struct file *found = ERR_PTR<struct file>(-ENOENT);
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epoll_item *epi = rb_entry(rbp, struct epoll_item, rbn);
		if (epi->fd == tfd) {
			if (toff == 0) {
				found = epi->file;
				break;
			}
			toff--;
		}
	}
	mutex_unlock(&ep->mtx);
	return found;
}

void eventpoll_release_file(struct file *file)
{
	for (;;) {
		spin_lock(&file->f_lock);
		struct hlist_head *head = static_cast<struct hlist_head *>(file->f_ep);
		if (!head || !head->first) {
			spin_unlock(&file->f_lock);
			return;
		}
		struct epoll_item *epi = hlist_entry(head->first, struct epoll_item, fllink);
		epi->dying = true;
		spin_unlock(&file->f_lock);
		struct eventpoll *ep = epi->ep;
		mutex_lock(&ep->mtx);
		const bool dispose = __ep_remove(ep, epi, true) && ep_refcount_dec_and_test(ep);
		mutex_unlock(&ep->mtx);
		if (dispose)
			ep_free(ep);
	}
}

long __ia32_sys_epoll_create1(const struct pt_regs *regs) { return do_epoll_create(static_cast<int>(regs->bx)); }

long __ia32_sys_epoll_create(const struct pt_regs *regs)
{
	if (static_cast<int>(regs->bx) <= 0)
		return -EINVAL;
	return do_epoll_create(0);
}

long __ia32_sys_epoll_ctl(const struct pt_regs *regs)
{
	const int op = static_cast<int>(regs->cx);
	struct epoll_event epds = {};
	if (ep_op_has_event(op) && copy_from_user(&epds, uptr(regs->si), sizeof(epds)))
		return -EFAULT;
	return do_epoll_ctl(static_cast<int>(regs->bx), op, static_cast<int>(regs->dx), &epds, false);
}

long __ia32_sys_epoll_wait(const struct pt_regs *regs)
{
	struct timespec64 to;
	return do_epoll_wait(static_cast<int>(regs->bx), static_cast<struct epoll_event __user *>(uptr(regs->cx)),
			     static_cast<int>(regs->dx), ep_timeout_to_timespec(&to, static_cast<int>(regs->si)));
}

long __ia32_sys_epoll_pwait(const struct pt_regs *regs)
{
	struct timespec64 to;
	return do_epoll_pwait(static_cast<int>(regs->bx), static_cast<struct epoll_event __user *>(uptr(regs->cx)),
			      static_cast<int>(regs->dx), ep_timeout_to_timespec(&to, static_cast<int>(regs->si)),
			      static_cast<const u64 __user *>(uptr(regs->di)), regs->bp);
}

long __ia32_sys_epoll_pwait2(const struct pt_regs *regs)
{
	struct timespec64 ts, *to = nullptr;
	if (regs->si) {
		if (get_timespec64(&ts, uptr(regs->si)))
			return -EFAULT;
		to = &ts;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	return do_epoll_pwait(static_cast<int>(regs->bx), static_cast<struct epoll_event __user *>(uptr(regs->cx)),
			      static_cast<int>(regs->dx), to, static_cast<const u64 __user *>(uptr(regs->di)), regs->bp);
}

namespace {
int __init eventpoll_init(void)
{
	const unsigned long low_pages = totalram_pages() - totalhigh_pages_count;
	max_user_watches = (low_pages / 25 * 4096) / 100;
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epoll_item), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct epoll_wait_link), 0, SLAB_PANIC, nullptr);
	ephead_cache = kmem_cache_create("ep_head", sizeof(struct epoll_file_head), 0, SLAB_PANIC, nullptr);
	__register_sysctl_init("fs/epoll", epoll_table, "epoll_table", 1);
	return 0;
}
fs_initcall(eventpoll_init);
} // namespace
