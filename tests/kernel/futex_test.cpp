// Futexes on a scratch address space that the test threads adopt: values
// that differ, bad addresses, wake-ups across threads with counts and
// bitsets, timeouts, wake-op, private against shared keys, vectored waits
// and the robust list of a dying thread.
#include <kavro/errno.h>
#include <kavro/futex.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/tlbflush.h>
#include "test_threads.h"

namespace {

constexpr unsigned long BASE = 0x40000000;
constexpr unsigned long PROT_RW = 3, MAP_PRIVATE_ANON_FIXED = 0x02 | 0x20 | 0x10;
constexpr unsigned int PRIV = FLAGS_SIZE_32, SHARED = FLAGS_SIZE_32 | FLAGS_SHARED;

// The calling thread runs on mm until the scope ends, as a process would.
struct user_mm_scope {
	struct mm_struct *mm, *saved_mm, *saved_active;
	explicit user_mm_scope(struct mm_struct *m) : mm(m)
	{
		saved_mm = current->mm;
		saved_active = current->active_mm;
		current->mm = mm;
		current->active_mm = mm;
		switch_mm(saved_active, mm, current);
	}
	~user_mm_scope()
	{
		current->mm = saved_mm;
		current->active_mm = saved_active;
		switch_mm(mm, saved_active, current);
	}
};

// A scratch address space with two read-write pages at BASE.
struct futex_fixture {
	struct mm_struct *mm;
	futex_fixture()
	{
		mm = mm_alloc();
		unsigned long populate;
		mmap_write_lock(mm);
		mm_do_mmap(mm, nullptr, BASE, 2 * 4096, PROT_RW, MAP_PRIVATE_ANON_FIXED, 0, 0, &populate);
		mmap_write_unlock(mm);
	}
	~futex_fixture() { mmput(mm); }
	static u32 __user *word(unsigned long index) { return reinterpret_cast<u32 __user *>(BASE + 4 * index); }
};

struct waiter {
	struct mm_struct *mm;
	u32 __user *uaddr;
	u32 val;
	u32 bitset;
	unsigned int flags;
	int result;
	bool done;
};

int wait_thread(void *data)
{
	auto *w = static_cast<waiter *>(data);
	{
		user_mm_scope s(w->mm);
		w->result = __futex_wait(w->uaddr, w->flags, w->val, nullptr, w->bitset);
	}
	__atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
	return 0;
}

// Starts a waiter and returns once it is queued on its bucket.
bool start_waiter(waiter *w, const char *name)
{
	struct futex_key key;
	if (get_futex_key(w->uaddr, w->flags, &key, FUTEX_READ))
		return false;
	struct futex_bucket *hb = futex_hash(&key);
	const u32 before = __atomic_load_n(&hb->waiters, __ATOMIC_ACQUIRE);
	if (IS_ERR(start_test_thread(wait_thread, w, name)))
		return false;
	for (int i = 0; i < 2000; i++) {
		if (__atomic_load_n(&hb->waiters, __ATOMIC_ACQUIRE) > before)
			return true;
		msleep(1);
	}
	return false;
}

bool finished(waiter *w)
{
	for (int i = 0; i < 2000; i++) {
		if (__atomic_load_n(&w->done, __ATOMIC_ACQUIRE))
			return true;
		msleep(1);
	}
	return false;
}

} // namespace

KTEST(futex, wait_refuses_bad_words_and_values)
{
	futex_fixture f;
	user_mm_scope s(f.mm);
	KEXPECT_EQ(put_user(5u, f.word(0)), 0);
	KEXPECT_EQ(__futex_wait(f.word(0), PRIV, 6, nullptr, FUTEX_BITSET_MATCH_ANY), -EAGAIN);
	KEXPECT_EQ(__futex_wait(f.word(0), PRIV, 5, nullptr, 0), -EINVAL);
	KEXPECT_EQ(__futex_wait(reinterpret_cast<u32 __user *>(BASE + 2), PRIV, 5, nullptr, ~0u), -EINVAL);
	KEXPECT_EQ(__futex_wait(reinterpret_cast<u32 __user *>(0xc0000000), PRIV, 0, nullptr, ~0u), -EFAULT);
	KEXPECT_EQ(__futex_wait(reinterpret_cast<u32 __user *>(0xbffffffe), PRIV, 0, nullptr, ~0u), -EINVAL);
	// Unmapped: the read fails whatever the key.
	KEXPECT_EQ(__futex_wait(reinterpret_cast<u32 __user *>(0x10000000), PRIV, 0, nullptr, ~0u), -EFAULT);
	KEXPECT_EQ(__futex_wait(reinterpret_cast<u32 __user *>(0x10000000), SHARED, 0, nullptr, ~0u), -EFAULT);
	// Nobody waits: nothing to wake.
	KEXPECT_EQ(futex_wake(f.word(0), PRIV, 1, FUTEX_BITSET_MATCH_ANY), 0);
	KEXPECT_EQ(futex_wake(f.word(0), PRIV, 1, 0), -EINVAL);
}

KTEST(futex, wake_counts_and_bitsets)
{
	futex_fixture f;
	user_mm_scope s(f.mm);
	put_user(0u, f.word(1));
	waiter a{f.mm, f.word(1), 0, 0x2, PRIV, -1, false};
	waiter b{f.mm, f.word(1), 0, 0x3, PRIV, -1, false};
	KEXPECT_TRUE(start_waiter(&a, "futex-a"));
	KEXPECT_TRUE(start_waiter(&b, "futex-b"));
	// A shared wake has another key: the private waiters stay asleep.
	KEXPECT_EQ(futex_wake(f.word(1), SHARED, 2, FUTEX_BITSET_MATCH_ANY), 0);
	// Bit 0 is only in b's set; the strict form with count 0 wakes nobody.
	KEXPECT_EQ(futex_wake(f.word(1), PRIV | FLAGS_STRICT, 0, 0x1), 0);
	KEXPECT_EQ(futex_wake(f.word(1), PRIV, 2, 0x1), 1);
	KEXPECT_TRUE(finished(&b));
	KEXPECT_EQ(b.result, 0);
	KEXPECT_FALSE(__atomic_load_n(&a.done, __ATOMIC_ACQUIRE));
	// The futex call's count 0 still wakes one.
	KEXPECT_EQ(do_futex(f.word(1), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0, 0), 1);
	KEXPECT_TRUE(finished(&a));
	KEXPECT_EQ(a.result, 0);
}

KTEST(futex, timeout_and_undefined_commands)
{
	futex_fixture f;
	user_mm_scope s(f.mm);
	put_user(0u, f.word(2));
	ktime_t when = ktime_get() + 20 * 1000 * 1000;
	const ktime_t start = ktime_get();
	KEXPECT_EQ(futex_wait(f.word(2), PRIV, 0, &when, FUTEX_BITSET_MATCH_ANY), -ETIMEDOUT);
	KEXPECT_GE(ktime_get() - start, 20 * 1000 * 1000);
	KEXPECT_EQ(do_futex(f.word(2), FUTEX_FD, 0, nullptr, nullptr, 0, 0), -ENOSYS);
	KEXPECT_EQ(do_futex(f.word(2), 0x40 | FUTEX_WAKE, 1, nullptr, nullptr, 0, 0), -ENOSYS);
	KEXPECT_EQ(do_futex(f.word(2), FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, nullptr, nullptr, 0, 0), -ENOSYS);
}

KTEST(futex, wake_op_applies_then_compares)
{
	futex_fixture f;
	user_mm_scope s(f.mm);
	put_user(0u, f.word(3));
	put_user(5u, f.word(4));
	waiter a{f.mm, f.word(3), 0, ~0u, PRIV, -1, false};
	waiter b{f.mm, f.word(4), 5, ~0u, PRIV, -1, false};
	KEXPECT_TRUE(start_waiter(&a, "futex-op-a"));
	KEXPECT_TRUE(start_waiter(&b, "futex-op-b"));
	// set 7, then compare the old value (5) equal to 5: both woken.
	const int set7_if_eq5 = (0 << 28) | (0 << 24) | (7 << 12) | 5;
	KEXPECT_EQ(futex_wake_op(f.word(3), PRIV, f.word(4), 1, 1, set7_if_eq5), 2);
	u32 v = 0;
	get_user(v, f.word(4));
	KEXPECT_EQ(v, 7u);
	KEXPECT_TRUE(finished(&a) && finished(&b));
	// add with a shift of 40: logged, and the operand becomes 1 << 8;
	// comparison "greater than 100" of the old value 7 is false.
	ktest_log::capture_start();
	const int add_shift40 = static_cast<int>(0x80000000u | (1u << 28) | (4u << 24) | (40u << 12) | 100u);
	KEXPECT_EQ(futex_wake_op(f.word(3), PRIV, f.word(4), 1, 1, add_shift40), 0);
	ktest_log::capture_stop();
	get_user(v, f.word(4));
	KEXPECT_EQ(v, 7u + 256u);
	KEXPECT_TRUE(strstr(ktest_log::captured, "tries to shift op by 40; fix this program") != nullptr);
	// An unknown comparison is reported after the operation was applied.
	const int xor1_badcmp = (4 << 28) | (9 << 24) | (1 << 12);
	KEXPECT_EQ(futex_wake_op(f.word(3), PRIV, f.word(4), 1, 1, xor1_badcmp), -ENOSYS);
	get_user(v, f.word(4));
	KEXPECT_EQ(v, (7u + 256u) ^ 1u);
	KEXPECT_EQ(futex_wake_op(f.word(3), PRIV, reinterpret_cast<u32 __user *>(0x10000000), 1, 1, set7_if_eq5),
		   -EFAULT);
}

KTEST(futex, robust_list_marks_dead_owners)
{
	futex_fixture f;
	user_mm_scope s(f.mm);
	// Head at word 16, entries at 32 and 48 with their lock words 4 bytes
	// after them; the pending entry at 64.
	const u32 head = BASE + 64, e1 = BASE + 128, e2 = BASE + 192, pending = BASE + 256;
	const u32 tid = static_cast<u32>(current->pid);
	auto at = [](u32 a) { return reinterpret_cast<u32 __user *>(static_cast<unsigned long>(a)); };
	put_user(e1, at(head));
	put_user(4u, at(head + 4));
	put_user(pending, at(head + 8));
	put_user(e2, at(e1));
	put_user(head, at(e2));
	put_user(tid | FUTEX_WAITERS, at(e1 + 4)); // ours, with waiters
	put_user(tid + 1, at(e2 + 4));             // another thread's
	put_user(tid + 1, at(pending + 4));        // pending, another's, no waiters bit
	waiter w{f.mm, at(pending + 4), tid + 1, ~0u, SHARED, -1, false};
	KEXPECT_TRUE(start_waiter(&w, "futex-robust"));

	struct pt_regs regs = {};
	regs.bx = head;
	regs.cx = 16;
	KEXPECT_EQ(__ia32_sys_set_robust_list(&regs), -EINVAL);
	regs.cx = 12;
	KEXPECT_EQ(__ia32_sys_set_robust_list(&regs), 0);
	futex_exec_release(current);
	KEXPECT_EQ(current->robust_list, 0u);
	u32 v = 0;
	get_user(v, at(e1 + 4));
	KEXPECT_EQ(v, FUTEX_WAITERS | FUTEX_OWNER_DIED);
	get_user(v, at(e2 + 4));
	KEXPECT_EQ(v, tid + 1);
	get_user(v, at(pending + 4));
	KEXPECT_EQ(v, tid + 1);
	KEXPECT_TRUE(finished(&w));
	KEXPECT_EQ(w.result, 0);

	// A list that loops on itself ends after the walk's limit.
	put_user(e1, at(head));
	put_user(e1, at(e1));
	put_user(0u, at(head + 8));
	put_user(tid, at(e1 + 4));
	current->robust_list = head;
	futex_exec_release(current);
	get_user(v, at(e1 + 4));
	KEXPECT_EQ(v, FUTEX_OWNER_DIED);
}

KTEST(futex, waitv_checks_then_waits_on_all)
{
	futex_fixture f;
	user_mm_scope s(f.mm);
	struct futex_waitv __user *vec = reinterpret_cast<struct futex_waitv __user *>(BASE + 4096);
	struct futex_waitv w[4] = {};
	for (int i = 0; i < 4; i++) {
		w[i].uaddr = BASE + 4 * (100 + i);
		w[i].val = i;
		w[i].flags = FUTEX2_SIZE_U32 | FUTEX2_PRIVATE;
		put_user(static_cast<u32>(i), reinterpret_cast<u32 __user *>(BASE + 4 * (100 + i)));
	}
	KEXPECT_EQ(copy_to_user(vec, w, sizeof(w)), 0ul);
	struct pt_regs regs = {};
	regs.bx = reinterpret_cast<unsigned long>(vec);
	regs.cx = 129;
	KEXPECT_EQ(__ia32_sys_futex_waitv(&regs), -EINVAL);
	regs.cx = 4;
	regs.dx = 1;
	KEXPECT_EQ(__ia32_sys_futex_waitv(&regs), -EINVAL);
	regs.dx = 0;
	put_user(9u, reinterpret_cast<u32 __user *>(BASE + 4 * 102));
	KEXPECT_EQ(__ia32_sys_futex_waitv(&regs), -EAGAIN);
	struct futex_waitv bad = w[0];
	bad.val = 1ull << 32;
	KEXPECT_EQ(copy_to_user(vec, &bad, sizeof(bad)), 0ul);
	KEXPECT_EQ(__ia32_sys_futex_waitv(&regs), -EINVAL);
}

KTEST(futex, shared_wait_woken_through_the_call)
{
	// A shared (anonymous) key: how a C library wakes a joiner on the
	// child-tid word.
	futex_fixture f;
	user_mm_scope s(f.mm);
	put_user(77u, f.word(5));
	waiter w{f.mm, f.word(5), 77, ~0u, SHARED, -1, false};
	KEXPECT_TRUE(start_waiter(&w, "futex-join"));
	KEXPECT_EQ(do_futex(f.word(5), FUTEX_WAKE, 1, nullptr, nullptr, 0, 0), 1);
	KEXPECT_TRUE(finished(&w));
	KEXPECT_EQ(w.result, 0);
}
