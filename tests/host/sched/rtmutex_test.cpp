// Priority-inheriting mutexes on tasks that never run: the proxy interface
// blocks them on locks without sleeping, so the waiter trees, the boost of
// the owners along a chain, deadlock detection and the hand-over can be
// looked at directly.
#include <string.h>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/rtmutex.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include "../../../kernel/scheduler/sched.h"

namespace {

struct fake_task {
	struct task_struct t;
	fake_task(int prio = DEFAULT_PRIO, int pid = 0) // NOLINT: default-constructible in vectors
	{
		memset(&t, 0, sizeof(t));
		t.prio = t.normal_prio = t.static_prio = prio;
		t.pi_waiters = RB_ROOT_CACHED;
		t.pid = pid;
		atomic_set(&t.usage, 1);
	}
};

struct fake_lock {
	struct rt_mutex m;
	explicit fake_lock(struct task_struct *owner = nullptr)
	{
		if (owner)
			rt_mutex_init_proxy_locked(&m, owner);
		else
			rt_mutex_base_init(&m);
	}
};

struct blocked {
	struct rt_mutex_wait_record w;
	blocked() { rt_mutex_init_waiter(&w); }
};

// The tasks of the lock's waiters, top first.
std::vector<struct task_struct *> waiters_of(struct rt_mutex *lock)
{
	std::vector<struct task_struct *> out;
	for (struct rb_node *n = rb_first_cached(&lock->waiters); n; n = rb_next(n))
		out.push_back(container_of(container_of(n, struct rt_waiter_node, entry), struct rt_mutex_wait_record,
					   lock_node)->task);
	return out;
}

} // namespace

TEST(RtMutex, NormalWaitersQueueInArrivalOrderAndRealTimeGoesFirst)
{
	fake_task owner, a(DEFAULT_PRIO), b(130), c(110), rt(50);
	fake_lock l(&owner.t);
	blocked wa, wb, wc, wrt;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l.m, &wa.w, &a.t), 0);
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l.m, &wb.w, &b.t), 0);
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l.m, &wc.w, &c.t), 0);
	// Nice values do not count among normal tasks.
	EXPECT_EQ(waiters_of(&l.m), (std::vector<struct task_struct *>{&a.t, &b.t, &c.t}));
	EXPECT_EQ(owner.t.pi_top_task, &a.t);
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l.m, &wrt.w, &rt.t), 0);
	EXPECT_EQ(waiters_of(&l.m), (std::vector<struct task_struct *>{&rt.t, &a.t, &b.t, &c.t}));
	// The owner runs at the real-time waiter's priority.
	EXPECT_EQ(owner.t.pi_top_task, &rt.t);
	EXPECT_EQ(owner.t.prio, 50);
	EXPECT_EQ(rt.t.pi_blocked_on, &wrt.w);
	EXPECT_EQ(l.m.owner, reinterpret_cast<unsigned long>(&owner.t) | RT_MUTEX_HAS_WAITERS);
}

TEST(RtMutex, WaiterKeyTable)
{
	struct {
		int pa;
		u64 da;
		int pb;
		u64 db;
		bool less, equal;
	} cases[] = {
		{50, 0, 60, 0, true, false},
		{60, 0, 50, 0, false, false},
		{120, 0, 120, 0, false, true},   // equal: insertion order
		{-1, 100, -1, 200, true, false}, // deadline tasks: earlier first
		{-1, 200, -1, 100, false, false},
		{-1, ~0ull, -1, 5, true, false}, // signed difference across the wrap
		{50, 1, 50, 2, false, true},     // deadlines only count for deadline tasks
	};
	for (const auto &c : cases) {
		struct rt_waiter_node a = {}, b = {};
		a.prio = c.pa;
		a.deadline = c.da;
		b.prio = c.pb;
		b.deadline = c.db;
		EXPECT_EQ(rt_waiter_node_less(&a, &b), c.less) << c.pa << "/" << c.da << " vs " << c.pb << "/" << c.db;
		EXPECT_EQ(rt_waiter_node_equal(&a, &b), c.equal) << c.pa << "/" << c.da << " vs " << c.pb << "/" << c.db;
	}
	fake_task normal(130), rt(20);
	EXPECT_EQ(rt_mutex_waiter_prio(&normal.t), DEFAULT_PRIO);
	EXPECT_EQ(rt_mutex_waiter_prio(&rt.t), 20);
}

TEST(RtMutex, BoostIsCarriedAlongTheChainAndFollowsTheWaiter)
{
	// c waits for l2 held by b, b waits for l1 held by a: a real-time
	// waiter on l2 lifts b and, through b, a.
	fake_task a, b, rt(30);
	fake_lock l1(&a.t), l2(&b.t);
	blocked wb, wrt;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1.m, &wb.w, &b.t), 0);
	EXPECT_EQ(a.t.prio, DEFAULT_PRIO);
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l2.m, &wrt.w, &rt.t), 0);
	EXPECT_EQ(b.t.prio, 30);
	EXPECT_EQ(a.t.prio, 30);
	// b's record on l1 carries its new key.
	EXPECT_EQ(wb.w.lock_node.prio, 30);
	EXPECT_EQ(a.t.pi_top_task, &b.t);
	// The waiter's priority drops: the chain follows.
	rt.t.prio = 40;
	rt_mutex_adjust_pi(&rt.t);
	EXPECT_EQ(b.t.prio, 40);
	EXPECT_EQ(a.t.prio, 40);
}

TEST(RtMutex, ChainThatClosesOnItselfIsADeadlock)
{
	fake_task a, b;
	fake_lock l1(&a.t), l2(&b.t);
	blocked wb, wa;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1.m, &wb.w, &b.t), 0);
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l2.m, &wa.w, &a.t), -EDEADLK);
	// The failed record is gone again.
	EXPECT_TRUE(waiters_of(&l2.m).empty());
	EXPECT_EQ(a.t.pi_blocked_on, nullptr);
	EXPECT_EQ(l2.m.owner, reinterpret_cast<unsigned long>(&b.t));
	// Blocking on a lock one owns is the shortest such chain.
	blocked self;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1.m, &self.w, &a.t), -EDEADLK);
}

TEST(RtMutex, ChainLongerThanTheDepthLimitIsADeadlock)
{
	// t[i] owns l[i] and waits for l[i-1]; a newcomer waits for the last.
	constexpr int N = 6;
	std::vector<fake_task> t(N);
	std::vector<fake_lock> l;
	l.reserve(N);
	for (int i = 0; i < N; i++)
		l.emplace_back(&t[i].t);
	std::vector<blocked> w(N);
	for (int i = 1; i < N; i++)
		ASSERT_EQ(rt_mutex_start_proxy_lock(&l[i - 1].m, &w[i].w, &t[i].t), 0);
	const int saved = max_lock_depth;
	struct {
		int limit, result;
	} cases[] = {{N - 1, 0}, {N - 2, -EDEADLK}, {1, -EDEADLK}};
	for (const auto &c : cases) {
		max_lock_depth = c.limit;
		fake_task newcomer;
		blocked wn;
		EXPECT_EQ(rt_mutex_start_proxy_lock(&l[N - 1].m, &wn.w, &newcomer.t), c.result) << c.limit;
		// A failed block leaves nothing behind; a successful one is
		// undone so that the next case starts alike.
		EXPECT_EQ(waiters_of(&l[N - 1].m).size(), c.result ? 0u : 1u);
		if (!c.result) {
			_raw_spin_lock(&l[N - 1].m.list_lock);
			remove_waiter(&l[N - 1].m, &wn.w);
			_raw_spin_unlock(&l[N - 1].m.list_lock);
		}
		EXPECT_EQ(newcomer.t.pi_blocked_on, nullptr);
		EXPECT_EQ(rb_first_cached(&t[N - 1].t.pi_waiters), nullptr);
	}
	max_lock_depth = saved;
}

TEST(RtMutex, HandOverLeavesTheWaitersBitAloneAndTrylockCannotStealFromHigherWaiters)
{
	fake_task owner, rt(50), normal, higher(40);
	fake_lock l(&owner.t);
	blocked wrt;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l.m, &wrt.w, &rt.t), 0);
	EXPECT_EQ(owner.t.prio, 50);
	DEFINE_WAKE_Q(wq);
	_raw_spin_lock(&l.m.list_lock);
	EXPECT_TRUE(__rt_mutex_futex_unlock(&l.m, &wq));
	_raw_spin_unlock(&l.m.list_lock);
	// Free, but queued for the woken waiter; the unlocker is deboosted
	// before the wake-up.
	EXPECT_EQ(l.m.owner, RT_MUTEX_HAS_WAITERS);
	EXPECT_EQ(owner.t.prio, DEFAULT_PRIO);
	EXPECT_EQ(owner.t.pi_top_task, nullptr);
	EXPECT_EQ(wq.first, &rt.t.wake_q);
	// A lower task cannot take it past the waiter; a higher one can.
	_raw_spin_lock(&l.m.list_lock);
	EXPECT_EQ(try_to_take_rt_mutex(&l.m, &normal.t, nullptr), 0);
	EXPECT_EQ(l.m.owner, RT_MUTEX_HAS_WAITERS);
	EXPECT_EQ(try_to_take_rt_mutex(&l.m, &higher.t, nullptr), 1);
	_raw_spin_unlock(&l.m.list_lock);
	EXPECT_EQ(l.m.owner, reinterpret_cast<unsigned long>(&higher.t) | RT_MUTEX_HAS_WAITERS);
	// The thief now carries the waiter in its PI tree.
	EXPECT_EQ(rb_first_cached(&higher.t.pi_waiters), &wrt.w.owner_node.entry);
	// The woken waiter, finding it taken, stays queued; once it is free
	// again the waiter takes it with its record.
	_raw_spin_lock(&l.m.list_lock);
	EXPECT_EQ(try_to_take_rt_mutex(&l.m, &rt.t, &wrt.w), 0);
	EXPECT_TRUE(__rt_mutex_futex_unlock(&l.m, &wq));
	EXPECT_EQ(try_to_take_rt_mutex(&l.m, &rt.t, &wrt.w), 1);
	_raw_spin_unlock(&l.m.list_lock);
	EXPECT_EQ(l.m.owner, reinterpret_cast<unsigned long>(&rt.t));
	EXPECT_EQ(rt.t.pi_blocked_on, nullptr);
	rt.t.wake_q.next = nullptr;
}
