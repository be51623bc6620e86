// RCU's grace-period sequence arithmetic (with wrap-around) and its
// segmented callback lists.
#include <vector>
#include <gtest/gtest.h>

#include <kavro/rcu_segcblist.h>
#include <kavro/rcu_seq.h>

namespace {

// ---- Sequence numbers ---------------------------------------------------------

TEST(RcuSeq, SnapshotWaitsForAGracePeriodThatStartsLater)
{
	struct {
		unsigned long cur, snap;
	} cases[] = {
		{0, 4},			  // idle: the end of the next one
		{1, 8},			  // one running: the end of the one after it
		{4, 8},			  // idle again
		{0xfffffffc, 0},	  // idle just before the wrap
		{0xfffffffd, 4},	  // running across the wrap
		{static_cast<unsigned long>(-1200), static_cast<unsigned long>(-1196)},
	};
	for (auto &c : cases)
		EXPECT_EQ(rcu_seq_snap_of(c.cur), c.snap) << std::hex << c.cur;
}

TEST(RcuSeq, StartAndEndAddFourPerGracePeriod)
{
	unsigned long seq = static_cast<unsigned long>(-8);
	for (int i = 0; i < 4; i++) {
		unsigned long before = seq;
		unsigned long s = rcu_seq_snap(&seq);
		EXPECT_FALSE(rcu_seq_done(&seq, s));
		rcu_seq_start(&seq);
		EXPECT_EQ(rcu_seq_state(seq), 1UL);
		EXPECT_TRUE(rcu_seq_started(&seq, s));
		EXPECT_FALSE(rcu_seq_done(&seq, s));
		EXPECT_EQ(rcu_seq_endval(&seq), before + 4);
		rcu_seq_end(&seq);
		EXPECT_EQ(seq, before + 4);
		EXPECT_TRUE(rcu_seq_done(&seq, s));
		EXPECT_TRUE(rcu_seq_completed_gp(before, seq));
		EXPECT_TRUE(rcu_seq_new_gp(before, seq));
	}
	EXPECT_EQ(seq, 8UL); // crossed the wrap
}

TEST(RcuSeq, SnapshotTakenDuringAGracePeriodNeedsTheNextOne)
{
	unsigned long seq = 0xfffffffc;
	rcu_seq_start(&seq);
	unsigned long s = rcu_seq_snap(&seq);
	EXPECT_FALSE(rcu_seq_started(&seq, s));
	rcu_seq_end(&seq);
	EXPECT_FALSE(rcu_seq_done(&seq, s));
	EXPECT_FALSE(rcu_seq_started(&seq, s)); // it starts from this value
	rcu_seq_start(&seq);
	EXPECT_TRUE(rcu_seq_started(&seq, s));
	rcu_seq_end(&seq);
	EXPECT_TRUE(rcu_seq_done(&seq, s));
}

TEST(RcuSeq, ExactDoneAcceptsCookiesFarBehindOnly)
{
	const unsigned long s = 0x00000010;
	struct {
		unsigned long cur;
		bool done, exact;
	} cases[] = {
		{s, true, true},	   {s + 4, true, true},	   {s - 1, false, false},
		{s - 4, false, false},	   {s - 10, false, false}, // within 3 * 3 + 1
		{s - 11, false, true},	   {s - 12, false, true},  // only after a wrap
		{s + 0x80000000UL, false, true},		   // 2^31 away
		{s + 0x7ffffffcUL, true, true},
	};
	for (auto &c : cases) {
		EXPECT_EQ(rcu_seq_done_of(c.cur, s), c.done) << std::hex << c.cur;
		EXPECT_EQ(rcu_seq_done_exact_of(c.cur, s), c.exact) << std::hex << c.cur;
	}
}

TEST(RcuSeq, GpChangesAcrossTheWrap)
{
	struct {
		unsigned long o, n;
		bool completed, started;
	} cases[] = {
		{0xfffffffc, 0xfffffffc, false, false},
		{0xfffffffc, 0xfffffffd, false, true}, // started, not ended
		{0xfffffffd, 0x0, true, false},	       // ended across the wrap
		{0xfffffffc, 0x1, true, true},	       // one ended, the next running
		{0xfffffffd, 0x1, true, true},
	};
	for (auto &c : cases) {
		EXPECT_EQ(rcu_seq_completed_gp(c.o, c.n), c.completed) << std::hex << c.o << " " << c.n;
		EXPECT_EQ(rcu_seq_new_gp(c.o, c.n), c.started) << std::hex << c.o << " " << c.n;
	}
	EXPECT_TRUE(ULONG_CMP_LT(0xfffffff0UL, 0x10UL));
	EXPECT_TRUE(ULONG_CMP_GE(0x10UL, 0xfffffff0UL));
}

// ---- Segmented callback lists ---------------------------------------------------

struct Cbs {
	struct rcu_callback rec[8];
	struct rcu_segcblist l;
	Cbs() { rcu_segcblist_init(&l); }
	void enqueue(int i) { rcu_segcblist_enqueue(&l, &rec[i]); }
	// The record indices from head on, and the segment of each.
	std::vector<int> order()
	{
		std::vector<int> v;
		for (auto *p = l.head; p; p = p->next)
			v.push_back(static_cast<int>(p - rec));
		return v;
	}
	std::vector<long> seglens()
	{
		return {l.seglen[0], l.seglen[1], l.seglen[2], l.seglen[3]};
	}
	bool tails_consistent()
	{
		// Each tail is reached walking from head, never backwards.
		struct rcu_callback **pp = &l.head;
		int seg = 0;
		long count = 0, segcount = 0;
		for (;;) {
			while (seg < RCU_CBLIST_NSEGS && l.tails[seg] == pp) {
				if (segcount != l.seglen[seg])
					return false;
				seg++;
				segcount = 0;
			}
			if (!*pp)
				break;
			pp = &(*pp)->next;
			count++;
			segcount++;
		}
		return seg == RCU_CBLIST_NSEGS && count == rcu_segcblist_n_segment_cbs(&l);
	}
};

TEST(RcuSegcblist, AccelerateAdvanceExtractKeepOrder)
{
	Cbs c;
	const unsigned long g = 0xfffffff8; // grace periods straddle the wrap
	for (int i = 0; i < 3; i++)
		c.enqueue(i);
	EXPECT_EQ(rcu_segcblist_n_cbs(&c.l), 3);
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&c.l));
	EXPECT_TRUE(rcu_segcblist_pend_cbs(&c.l));

	EXPECT_TRUE(rcu_segcblist_accelerate(&c.l, g));
	EXPECT_EQ(c.seglens(), (std::vector<long>{0, 3, 0, 0}));
	unsigned long next;
	ASSERT_TRUE(rcu_segcblist_nextgp(&c.l, &next));
	EXPECT_EQ(next, g);

	c.enqueue(3);
	c.enqueue(4);
	EXPECT_TRUE(rcu_segcblist_accelerate(&c.l, g + 4));
	EXPECT_EQ(c.seglens(), (std::vector<long>{0, 3, 2, 0}));
	EXPECT_EQ(c.l.gp_seq[RCU_NEXT_READY_TAIL], g + 4);
	EXPECT_TRUE(c.tails_consistent());

	// The first grace period ends: WAIT joins DONE, NEXT_READY moves down.
	rcu_segcblist_advance(&c.l, g);
	EXPECT_EQ(c.seglens(), (std::vector<long>{3, 2, 0, 0}));
	EXPECT_EQ(c.l.gp_seq[RCU_WAIT_TAIL], g + 4);
	EXPECT_TRUE(rcu_segcblist_ready_cbs(&c.l));
	EXPECT_EQ(rcu_segcblist_first_pend_cb(&c.l), &c.rec[3]);
	EXPECT_TRUE(c.tails_consistent());

	struct rcu_cblist done = RCU_CBLIST_INITIALIZER(done);
	rcu_segcblist_extract_done_cbs(&c.l, &done);
	EXPECT_EQ(done.len, 3);
	EXPECT_EQ(rcu_segcblist_n_cbs(&c.l), 5); // lowered by the invoker only
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(rcu_cblist_dequeue(&done), &c.rec[i]);
	EXPECT_EQ(rcu_cblist_dequeue(&done), nullptr);
	EXPECT_EQ(done.tail, &done.head);
	rcu_segcblist_add_len(&c.l, -3);
	EXPECT_EQ(c.order(), (std::vector<int>{3, 4}));
	EXPECT_TRUE(c.tails_consistent());

	// Across the wrap: g + 4 == 0xfffffffc, then 0.
	rcu_segcblist_advance(&c.l, g + 4);
	EXPECT_EQ(c.seglens(), (std::vector<long>{2, 0, 0, 0}));
	rcu_cblist_init(&done);
	rcu_segcblist_extract_done_cbs(&c.l, &done);
	for (auto *t : c.l.tails)
		EXPECT_EQ(t, &c.l.head);
	EXPECT_TRUE(rcu_segcblist_empty(&c.l));
}

TEST(RcuSegcblist, AccelerateChangesNothingWhenAllWaitForTheSnapshot)
{
	Cbs c;
	const unsigned long s = 0x100;
	c.enqueue(0);
	ASSERT_TRUE(rcu_segcblist_accelerate(&c.l, s));
	EXPECT_FALSE(rcu_segcblist_accelerate(&c.l, s));
	c.enqueue(1);
	EXPECT_TRUE(rcu_segcblist_accelerate(&c.l, s)); // NEXT joins WAIT
	EXPECT_EQ(c.seglens(), (std::vector<long>{0, 2, 0, 0}));
	EXPECT_FALSE(rcu_segcblist_accelerate(&c.l, s));
	EXPECT_TRUE(c.tails_consistent());

	Cbs empty;
	EXPECT_FALSE(rcu_segcblist_accelerate(&empty.l, s));
}

TEST(RcuSegcblist, AdvancePastBothWaitingSegments)
{
	Cbs c;
	c.enqueue(0);
	rcu_segcblist_accelerate(&c.l, 8);
	c.enqueue(1);
	rcu_segcblist_accelerate(&c.l, 12);
	ASSERT_EQ(c.seglens(), (std::vector<long>{0, 1, 1, 0}));
	rcu_segcblist_advance(&c.l, 12);
	EXPECT_EQ(c.seglens(), (std::vector<long>{2, 0, 0, 0}));
	for (int i = 1; i < RCU_CBLIST_NSEGS; i++)
		EXPECT_EQ(c.l.tails[i], c.l.tails[RCU_DONE_TAIL]);
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&c.l));
}

TEST(RcuSegcblist, EntrainWaitsBehindTheNewestCallback)
{
	Cbs c;
	struct rcu_callback barrier;
	EXPECT_FALSE(rcu_segcblist_entrain(&c.l, &barrier)); // nothing to wait behind
	EXPECT_EQ(rcu_segcblist_n_cbs(&c.l), 0);

	c.enqueue(0);
	rcu_segcblist_accelerate(&c.l, 8);
	ASSERT_TRUE(rcu_segcblist_entrain(&c.l, &barrier));
	// It joins WAIT: same grace period as record 0.
	EXPECT_EQ(c.seglens(), (std::vector<long>{0, 2, 0, 0}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&c.l), 2);
	EXPECT_EQ(c.l.head->next, &barrier);
	EXPECT_TRUE(c.tails_consistent());

	// With only ready callbacks, the record becomes ready too.
	Cbs d;
	d.enqueue(0);
	rcu_segcblist_accelerate(&d.l, 8);
	rcu_segcblist_advance(&d.l, 8);
	ASSERT_TRUE(rcu_segcblist_entrain(&d.l, &barrier));
	EXPECT_EQ(d.seglens(), (std::vector<long>{2, 0, 0, 0}));
	EXPECT_TRUE(d.tails_consistent());
}

TEST(RcuSegcblist, MergeMovesDoneToTheFrontAndPendingToNext)
{
	Cbs dst, src;
	dst.enqueue(0);
	rcu_segcblist_accelerate(&dst.l, 8);
	src.enqueue(1);
	src.enqueue(2);
	rcu_segcblist_accelerate(&src.l, 8);
	rcu_segcblist_advance(&src.l, 8); // records 1, 2 ready
	src.enqueue(3);			  // record 3 pending

	rcu_segcblist_merge(&dst.l, &src.l);
	EXPECT_EQ(rcu_segcblist_n_cbs(&dst.l), 4);
	EXPECT_EQ(dst.seglens(), (std::vector<long>{2, 1, 0, 1}));
	std::vector<int> order;
	for (auto *p = dst.l.head; p; p = p->next)
		order.push_back(p == &src.rec[1] ? 1 : p == &src.rec[2] ? 2 : p == &src.rec[3] ? 3 : 0);
	EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 3}));
	EXPECT_TRUE(dst.tails_consistent());
	EXPECT_TRUE(rcu_segcblist_empty(&src.l));
	EXPECT_EQ(rcu_segcblist_n_cbs(&src.l), 0);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&src.l));

	// An empty source changes nothing.
	auto before = dst.order();
	Cbs none;
	rcu_segcblist_disable(&none.l);
	rcu_segcblist_merge(&dst.l, &none.l);
	EXPECT_EQ(dst.order(), before);
	EXPECT_EQ(rcu_segcblist_n_cbs(&dst.l), 4);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&none.l));
}

TEST(RcuSegcblist, DisabledListReportsNothing)
{
	Cbs c;
	rcu_segcblist_disable(&c.l);
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&c.l));
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&c.l));
	EXPECT_EQ(rcu_segcblist_first_cb(&c.l), nullptr);
	EXPECT_EQ(rcu_segcblist_first_pend_cb(&c.l), nullptr);
}

TEST(RcuSegcblist, PendingCallbacksLeaveAndReturnToNext)
{
	Cbs c;
	for (int i = 0; i < 3; i++)
		c.enqueue(i);
	rcu_segcblist_accelerate(&c.l, 8);
	c.enqueue(3);
	struct rcu_cblist pend = RCU_CBLIST_INITIALIZER(pend);
	rcu_segcblist_extract_pend_cbs(&c.l, &pend);
	EXPECT_EQ(pend.len, 4);
	EXPECT_EQ(c.seglens(), (std::vector<long>{0, 0, 0, 0}));
	EXPECT_TRUE(rcu_segcblist_empty(&c.l));
	rcu_segcblist_insert_pend_cbs(&c.l, &pend);
	EXPECT_EQ(c.order(), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(c.seglens(), (std::vector<long>{0, 0, 0, 4}));
	EXPECT_TRUE(c.tails_consistent());
}

TEST(RcuCblist, FlushEnqueueHandsOverAndRestarts)
{
	struct rcu_callback a, b, x;
	struct rcu_cblist src = RCU_CBLIST_INITIALIZER(src), dst = RCU_CBLIST_INITIALIZER(dst);
	rcu_cblist_enqueue(&src, &a);
	rcu_cblist_enqueue(&src, &b);
	rcu_cblist_flush_enqueue(&dst, &src, &x);
	EXPECT_EQ(dst.len, 2);
	EXPECT_EQ(dst.head, &a);
	EXPECT_EQ(dst.tail, &b.next);
	EXPECT_EQ(src.len, 1);
	EXPECT_EQ(src.head, &x);
	EXPECT_EQ(x.next, nullptr);

	struct rcu_cblist e = RCU_CBLIST_INITIALIZER(e), d2 = RCU_CBLIST_INITIALIZER(d2);
	rcu_cblist_flush_enqueue(&d2, &e, nullptr);
	EXPECT_EQ(d2.head, nullptr);
	EXPECT_EQ(d2.tail, &d2.head);
	EXPECT_EQ(e.len, 0);
}

} // namespace
