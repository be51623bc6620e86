// Sleeping locks, completions and wait queues with real kernel threads and
// context switches. The test body runs in process 1 and waits for the
// threads by yielding or sleeping.
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/semaphore.h>
#include <kavro/wait.h>
#include <x86/i8259.h>
#include "../../kernel/scheduler/sched.h"
#include "test_threads.h"

namespace {

void wait_until(int *done, int target)
{
	while (__atomic_load_n(done, __ATOMIC_SEQ_CST) < target)
		schedule();
}

// Two threads hand a token back and forth through two completions.
struct pingpong {
	struct completion to_a, to_b;
	int rounds;
	int a_seen, b_seen;
	int done;
};

int ping(void *arg)
{
	auto *pp = static_cast<struct pingpong *>(arg);
	for (int i = 0; i < pp->rounds; i++) {
		wait_for_completion(&pp->to_a);
		pp->a_seen++;
		complete(&pp->to_b);
	}
	__atomic_fetch_add(&pp->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

int pong(void *arg)
{
	auto *pp = static_cast<struct pingpong *>(arg);
	for (int i = 0; i < pp->rounds; i++) {
		complete(&pp->to_a);
		wait_for_completion(&pp->to_b);
		pp->b_seen++;
	}
	__atomic_fetch_add(&pp->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

KTEST(sched_threads, completions_hand_a_token_back_and_forth)
{
	static struct pingpong pp;
	init_completion(&pp.to_a);
	init_completion(&pp.to_b);
	pp.rounds = 100000;
	pp.a_seen = pp.b_seen = 0;
	pp.done = 0;
	u64 switches = this_rq()->nr_switches;
	KEXPECT_FALSE(IS_ERR(start_test_thread(ping, &pp, "ping")));
	KEXPECT_FALSE(IS_ERR(start_test_thread(pong, &pp, "pong")));
	wait_until(&pp.done, 2);
	KEXPECT_EQ(pp.a_seen, 100000);
	KEXPECT_EQ(pp.b_seen, 100000);
	KEXPECT_EQ(pp.to_a.done, 0u);
	KEXPECT_EQ(pp.to_b.done, 0u);
	KEXPECT_GE(this_rq()->nr_switches - switches, 200000u);
}

KTEST(sched, completion_counts_and_complete_all)
{
	static DECLARE_COMPLETION(c);
	init_completion(&c);
	KEXPECT_FALSE(try_wait_for_completion(&c));
	KEXPECT_FALSE(completion_done(&c));
	complete(&c);
	complete(&c);
	complete(&c);
	KEXPECT_TRUE(completion_done(&c));
	for (int i = 0; i < 3; i++)
		KEXPECT_TRUE(try_wait_for_completion(&c));
	KEXPECT_FALSE(try_wait_for_completion(&c));
	complete_all(&c);
	for (int i = 0; i < 5; i++)
		KEXPECT_TRUE(try_wait_for_completion(&c));
	KEXPECT_EQ(c.done, 0xffffffffu);
	complete(&c);
	KEXPECT_EQ(c.done, 0xffffffffu);
}

// Threads that yield inside their critical sections, so that the others
// find the lock held and sleep on it.
struct contended {
	struct mutex lock;
	struct rw_semaphore sem;
	struct semaphore sema;
	long counter;
	int torn;
	int done;
};

constexpr int kLoops = 3000;

int mutex_worker(void *arg)
{
	auto *c = static_cast<struct contended *>(arg);
	for (int i = 0; i < kLoops; i++) {
		mutex_lock(&c->lock);
		long v = c->counter;
		yield();
		c->counter = v + 1;
		mutex_unlock(&c->lock);
	}
	__atomic_fetch_add(&c->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

KTEST(sched_threads, contended_mutex_keeps_counter_exact)
{
	static struct contended c;
	mutex_init(&c.lock);
	c.counter = 0;
	c.done = 0;
	for (int i = 0; i < 3; i++)
		start_test_thread(mutex_worker, &c, "mutex-worker");
	wait_until(&c.done, 3);
	KEXPECT_EQ(c.counter, 3 * kLoops);
	KEXPECT_FALSE(mutex_is_locked(&c.lock));
	KEXPECT_EQ(atomic_long_read(&c.lock.owner), 0);
	KEXPECT_TRUE(list_empty(&c.lock.waiters));
	KEXPECT_EQ(mutex_trylock(&c.lock), 1);
	KEXPECT_EQ(mutex_trylock(&c.lock), 0);
	mutex_unlock(&c.lock);
}

int rwsem_writer(void *arg)
{
	auto *c = static_cast<struct contended *>(arg);
	for (int i = 0; i < kLoops; i++) {
		down_write(&c->sem);
		long v = c->counter;
		yield();
		c->counter = v + 1;
		up_write(&c->sem);
	}
	__atomic_fetch_add(&c->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

int rwsem_reader(void *arg)
{
	auto *c = static_cast<struct contended *>(arg);
	for (int i = 0; i < kLoops; i++) {
		down_read(&c->sem);
		long a = c->counter;
		yield();
		if (c->counter != a)
			c->torn++;
		up_read(&c->sem);
		yield();
	}
	__atomic_fetch_add(&c->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

KTEST(sched_threads, contended_rwsem_keeps_counter_exact)
{
	static struct contended c;
	init_rwsem(&c.sem);
	c.counter = 0;
	c.torn = 0;
	c.done = 0;
	start_test_thread(rwsem_writer, &c, "rwsem-writer");
	start_test_thread(rwsem_reader, &c, "rwsem-reader");
	start_test_thread(rwsem_writer, &c, "rwsem-writer");
	start_test_thread(rwsem_reader, &c, "rwsem-reader");
	wait_until(&c.done, 4);
	KEXPECT_EQ(c.counter, 2 * kLoops);
	KEXPECT_EQ(c.torn, 0);
	KEXPECT_EQ(atomic_long_read(&c.sem.count), 0);
	KEXPECT_TRUE(list_empty(&c.sem.waiters));
}

int sema_worker(void *arg)
{
	auto *c = static_cast<struct contended *>(arg);
	for (int i = 0; i < kLoops; i++) {
		down(&c->sema);
		long v = c->counter;
		yield();
		c->counter = v + 1;
		up(&c->sema);
	}
	__atomic_fetch_add(&c->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

KTEST(sched_threads, semaphore_hands_units_over)
{
	static struct contended c;
	sema_init(&c.sema, 1);
	c.counter = 0;
	c.done = 0;
	for (int i = 0; i < 3; i++)
		start_test_thread(sema_worker, &c, "sema-worker");
	wait_until(&c.done, 3);
	KEXPECT_EQ(c.counter, 3 * kLoops);
	KEXPECT_EQ(c.sema.count, 1u);
	KEXPECT_EQ(down_trylock(&c.sema), 0);
	KEXPECT_EQ(down_trylock(&c.sema), 1); // none left: inverted result
	KEXPECT_EQ(c.sema.count, 0u);
	KEXPECT_EQ(down_timeout(&c.sema, 0), -ETIME);
	up(&c.sema);
}

// Each sleeper waits for its own number; a wake-up of all of them lets
// only the one whose condition holds go on.
struct waiters {
	struct wait_queue_head wq;
	volatile int turn;
	int order[3];
	int done;
};

struct waiter_arg {
	struct waiters *w;
	int id;
};

int waiter_fn(void *arg)
{
	auto *a = static_cast<struct waiter_arg *>(arg);
	struct waiters *w = a->w;
	wait_event(w->wq, w->turn == a->id);
	w->order[w->done] = a->id;
	__atomic_fetch_add(&w->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

KTEST(sched_threads, wait_queue_wakes_the_task_whose_condition_holds)
{
	static struct waiters w;
	static struct waiter_arg args[3];
	init_waitqueue_head(&w.wq);
	w.turn = -1;
	w.done = 0;
	for (int i = 0; i < 3; i++) {
		args[i] = {&w, i};
		start_test_thread(waiter_fn, &args[i], "waiter");
	}
	// Let all three go to sleep on the queue.
	for (int i = 0; i < 10; i++)
		schedule();
	KEXPECT_TRUE(waitqueue_active(&w.wq));
	static const int turns[3] = {2, 0, 1};
	for (int t = 0; t < 3; t++) {
		w.turn = turns[t];
		wake_up_all(&w.wq);
		wait_until(&w.done, t + 1);
		KEXPECT_EQ(w.order[t], turns[t]);
	}
	KEXPECT_FALSE(waitqueue_active(&w.wq));
}

// Exclusive wake-ups: count 1 wakes every non-exclusive entry and the first
// exclusive one.
int counting_wake(struct wait_entry *e, unsigned int mode, int flags, void *key)
{
	(*static_cast<int *>(e->priv))++;
	return 1;
}

KTEST(sched, wake_up_budget_counts_exclusive_entries_only)
{
	struct wait_queue_head wq;
	struct wait_entry e[4];
	int hits[4] = {};
	init_waitqueue_head(&wq);
	for (int i = 0; i < 4; i++) {
		init_wait_entry(&e[i], 0);
		e[i].func = counting_wake;
		e[i].priv = &hits[i];
	}
	add_wait_queue(&wq, &e[0]);
	add_wait_queue(&wq, &e[1]);
	add_wait_queue_exclusive(&wq, &e[2]);
	add_wait_queue_exclusive(&wq, &e[3]);
	KEXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
	KEXPECT_EQ(hits[0], 1);
	KEXPECT_EQ(hits[1], 1);
	KEXPECT_EQ(hits[2], 1);
	KEXPECT_EQ(hits[3], 0);
	remove_wait_queue(&wq, &e[0]);
	KEXPECT_EQ(e[0].entry.next, LIST_POISON1);
	KEXPECT_EQ(e[0].entry.prev, LIST_POISON2);
	remove_wait_queue(&wq, &e[1]);
	remove_wait_queue(&wq, &e[2]);
	remove_wait_queue(&wq, &e[3]);
}

} // namespace

namespace {

// Reports skip the lock and blocking functions by their text sections.
KTEST(sched, lock_and_blocking_functions_have_their_own_text)
{
	KEXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_lock)));
	KEXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_write_unlock_bh)));
	KEXPECT_FALSE(in_lock_functions(reinterpret_cast<unsigned long>(&sched_tick)));
	KEXPECT_TRUE(in_sched_functions(reinterpret_cast<unsigned long>(&schedule)));
	KEXPECT_TRUE(in_sched_functions(reinterpret_cast<unsigned long>(&mutex_lock)));
	KEXPECT_FALSE(in_sched_functions(reinterpret_cast<unsigned long>(&sched_tick)));
}

int sleeper(void *arg)
{
	auto *c = static_cast<struct completion *>(arg);
	wait_for_completion(c);
	return 0;
}

// A sleeping thread is inactive; the cookie stays the same while it does
// not run, and a thread that does not match the state gives 0.
KTEST(sched_threads, wait_task_inactive_sees_a_sleeper)
{
	static DECLARE_COMPLETION(c);
	init_completion(&c);
	struct task_struct *p = start_test_thread(sleeper, &c, "sleeper");
	KEXPECT_FALSE(IS_ERR(p));
	// Let it run until it sleeps: how soon it gets the processor is the
	// fair class's choice.
	for (int i = 0; i < 100000 && (READ_ONCE(p->__state) != TASK_UNINTERRUPTIBLE || READ_ONCE(p->on_rq)); i++)
		yield();
	unsigned long cookie = wait_task_inactive(p, TASK_UNINTERRUPTIBLE);
	KEXPECT_NE(cookie, 0ul);
	KEXPECT_EQ(wait_task_inactive(p, TASK_UNINTERRUPTIBLE), cookie);
	KEXPECT_EQ(wait_task_inactive(p, TASK_INTERRUPTIBLE), 0ul);
	KEXPECT_EQ(p->on_rq, 0);
	complete(&c);
	for (int i = 0; i < 100000 && READ_ONCE(p->__state) != TASK_DEAD; i++)
		yield();
	KEXPECT_EQ(p->__state, TASK_DEAD);
}

} // namespace

namespace {

// Wound/wait mutexes in the cases that decide without sleeping.
KTEST(sched, ww_mutex_back_off_rules)
{
	static struct ww_mutex l1, l2;
	ww_mutex_init(&l1);
	ww_mutex_init(&l2);
	struct ww_acquire_ctx older, younger;
	ww_acquire_init(&older, true);
	ww_acquire_init(&younger, true);

	KEXPECT_EQ(ww_mutex_lock(&l1, &older), 0);
	KEXPECT_EQ(older.acquired, 1u);
	KEXPECT_EQ(l1.ctx, &older);
	KEXPECT_EQ(ww_mutex_lock(&l1, &older), -EALREADY);

	// A younger context holding locks that finds an older holder dies at
	// once, leaving no waiter behind.
	KEXPECT_EQ(ww_mutex_lock(&l2, &younger), 0);
	KEXPECT_EQ(ww_mutex_lock(&l1, &younger), -EDEADLK);
	KEXPECT_TRUE(list_empty(&l1.base.waiters));
	KEXPECT_EQ(atomic_long_read(&l1.base.owner) & 0x7, 0);
	KEXPECT_EQ(younger.acquired, 1u);

	ww_mutex_unlock(&l2);
	KEXPECT_EQ(younger.acquired, 0u);
	KEXPECT_EQ(l2.ctx, nullptr);
	KEXPECT_EQ(ww_mutex_trylock(&l2, &younger), 1);
	KEXPECT_EQ(ww_mutex_trylock(&l1, &younger), 0);
	ww_mutex_unlock(&l2);
	ww_mutex_unlock(&l1);
	KEXPECT_EQ(older.acquired, 0u);
	KEXPECT_FALSE(mutex_is_locked(&l1.base));
}

// Two threads take two wound/wait locks in opposite orders and retry on
// -EDEADLK; both finish, and the counters stay exact.
struct ww_pair {
	struct ww_mutex a, b;
	long counter;
	int backoffs;
	int done;
};

int ww_worker(void *arg, bool reverse)
{
	auto *w = static_cast<struct ww_pair *>(arg);
	for (int i = 0; i < 500; i++) {
		struct ww_acquire_ctx ctx;
		ww_acquire_init(&ctx, true);
		struct ww_mutex *first = reverse ? &w->b : &w->a, *second = reverse ? &w->a : &w->b;
		for (;;) {
			int r = ww_mutex_lock(first, &ctx);
			if (!r) {
				yield();
				r = ww_mutex_lock(second, &ctx);
				if (!r)
					break;
				ww_mutex_unlock(first);
			}
			w->backoffs++;
			yield();
		}
		long v = w->counter;
		yield();
		w->counter = v + 1;
		ww_mutex_unlock(second);
		ww_mutex_unlock(first);
	}
	__atomic_fetch_add(&w->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

int ww_forward(void *arg) { return ww_worker(arg, false); }
int ww_backward(void *arg) { return ww_worker(arg, true); }

KTEST(sched_threads, ww_mutex_opposite_orders_make_progress)
{
	static struct ww_pair w;
	ww_mutex_init(&w.a);
	ww_mutex_init(&w.b);
	w.counter = 0;
	w.backoffs = 0;
	w.done = 0;
	start_test_thread(ww_forward, &w, "ww-forward");
	start_test_thread(ww_backward, &w, "ww-backward");
	wait_until(&w.done, 2);
	KEXPECT_EQ(w.counter, 1000);
	KEXPECT_GT(w.backoffs, 0);
	KEXPECT_FALSE(mutex_is_locked(&w.a.base));
	KEXPECT_FALSE(mutex_is_locked(&w.b.base));
}

} // namespace

namespace {

struct holder {
	struct mutex m;
	struct completion release;
	int holding;
};

int hold_mutex(void *arg)
{
	auto *h = static_cast<struct holder *>(arg);
	mutex_lock(&h->m);
	__atomic_store_n(&h->holding, 1, __ATOMIC_SEQ_CST);
	wait_for_completion(&h->release);
	mutex_unlock(&h->m);
	__atomic_store_n(&h->holding, 2, __ATOMIC_SEQ_CST);
	return 0;
}

// Interruptible waits with a signal pending end at once and leave nothing
// queued.
KTEST(sched_threads, pending_signal_ends_interruptible_waits)
{
	static struct holder h;
	mutex_init(&h.m);
	init_completion(&h.release);
	h.holding = 0;
	start_test_thread(hold_mutex, &h, "holder");
	wait_until(&h.holding, 1);

	struct task_struct *me = current;
	set_tsk_thread_flag(me, TIF_SIGPENDING);

	KEXPECT_EQ(mutex_lock_interruptible(&h.m), -EINTR);
	KEXPECT_TRUE(list_empty(&h.m.waiters));
	KEXPECT_EQ(atomic_long_read(&h.m.owner) & 0x7, 0);

	static struct semaphore sem;
	sema_init(&sem, 0);
	KEXPECT_EQ(down_interruptible(&sem), -EINTR);
	KEXPECT_TRUE(list_empty(&sem.wait_list));

	static DECLARE_COMPLETION(c);
	init_completion(&c);
	KEXPECT_EQ(wait_for_completion_interruptible(&c), -ERESTARTSYS);
	KEXPECT_TRUE(list_empty(&c.wait.waiters));

	struct wait_queue_head wq;
	struct wait_entry e;
	init_waitqueue_head(&wq);
	init_wait_entry(&e, 0);
	KEXPECT_EQ(prepare_to_wait_event(&wq, &e, TASK_INTERRUPTIBLE), -ERESTARTSYS);
	KEXPECT_FALSE(waitqueue_active(&wq));
	KEXPECT_EQ(me->__state, TASK_RUNNING);
	// Uninterruptible waits ignore it; killable ones only heed SIGKILL.
	KEXPECT_EQ(prepare_to_wait_event(&wq, &e, TASK_UNINTERRUPTIBLE), 0);
	finish_wait(&wq, &e);
	KEXPECT_EQ(prepare_to_wait_event(&wq, &e, TASK_KILLABLE), 0);
	finish_wait(&wq, &e);
	me->private_pending.signal.sig |= 1ull << (SIGKILL - 1);
	KEXPECT_EQ(prepare_to_wait_event(&wq, &e, TASK_KILLABLE), -ERESTARTSYS);
	me->private_pending.signal.sig = 0;
	clear_tsk_thread_flag(me, TIF_SIGPENDING);
	KEXPECT_EQ(me->__state, TASK_RUNNING);

	complete(&h.release);
	wait_until(&h.holding, 2);
	KEXPECT_FALSE(mutex_is_locked(&h.m));
}

} // namespace

namespace {

KTEST(sched, state_letters_in_reports)
{
	static const struct {
		unsigned int state;
		unsigned int exit_state;
		char letter;
	} cases[] = {
		{TASK_RUNNING, 0, 'R'},
		{TASK_INTERRUPTIBLE, 0, 'S'},
		{TASK_UNINTERRUPTIBLE, 0, 'D'},
		{TASK_UNINTERRUPTIBLE | TASK_NOLOAD, 0, 'I'},
		{TASK_FROZEN, 0, 'D'},
		{__TASK_STOPPED, 0, 'T'},
		{__TASK_TRACED, 0, 't'},
		{TASK_PARKED, 0, 'P'},
		{TASK_DEAD, 0x20, 'Z'},
	};
	static struct task_struct t;
	for (const auto &c : cases) {
		t.__state = c.state;
		t.exit_state = c.exit_state;
		KEXPECT_EQ(task_state_to_char(&t), c.letter);
	}
}

struct notifier_log {
	struct preempt_notifier n;
	int outs, ins;
	struct completion registered, go;
	int done;
};

void log_out(struct preempt_notifier *n, struct task_struct *next)
{
	container_of(n, struct notifier_log, n)->outs++;
}
void log_in(struct preempt_notifier *n, int cpu) { container_of(n, struct notifier_log, n)->ins++; }
const struct preempt_ops log_ops = {log_in, log_out};

int notified_thread(void *arg)
{
	auto *l = static_cast<struct notifier_log *>(arg);
	preempt_notifier_init(&l->n, &log_ops);
	preempt_notifier_register(&l->n);
	complete(&l->registered);
	wait_for_completion(&l->go);
	preempt_notifier_unregister(&l->n);
	__atomic_store_n(&l->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

// A task's notifiers hear of its switches out and back in.
KTEST(sched_threads, preempt_notifiers_follow_switches)
{
	static struct notifier_log l;
	l.outs = l.ins = 0;
	l.done = 0;
	init_completion(&l.registered);
	init_completion(&l.go);
	preempt_notifier_inc();
	start_test_thread(notified_thread, &l, "notified");
	// The thread registers and wakes this task, which runs only once the
	// thread has been switched out (preempted or blocked): at least once,
	// more often if the tick preempts it as well.
	wait_for_completion(&l.registered);
	KEXPECT_GE(l.outs, 1);
	complete(&l.go);
	wait_until(&l.done, 1);
	// The thread unregisters while it runs, so every switch out has been
	// followed by its switch back in.
	KEXPECT_EQ(l.ins, l.outs);
	preempt_notifier_dec();
}

} // namespace
