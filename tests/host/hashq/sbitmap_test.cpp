// Scalable bitmaps and tag queues: geometry, allocation with hints and
// shallow depths, deferred freeing, batches, wake-up batching, the text
// views and bad bit numbers.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/percpu.h>
#include <kavro/sbitmap.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include "bits_services.h"
#include "hashq_services.h"
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

class Sbitmap : public ::testing::Test {
protected:
	struct sbitmap sb = {};
	struct sbitmap_queue sbq = {};
	long live_before = 0, percpu_before = 0;

	void SetUp() override
	{
		host::set_this_cpu(0);
		live_before = host::live_allocations();
		percpu_before = host::percpu_live();
	}
	void TearDown() override
	{
		sbitmap_free(&sb);
		if (sbq.ws)
			sbitmap_queue_free(&sbq);
		EXPECT_EQ(host::live_allocations(), live_before);
		EXPECT_EQ(host::percpu_live(), percpu_before);
	}
	unsigned int hint(unsigned int cpu, struct sbitmap *b = nullptr)
	{
		return *per_cpu_ptr((b ? b : &sb)->alloc_hint, cpu);
	}
	void set_hint(unsigned int cpu, unsigned int v, struct sbitmap *b = nullptr)
	{
		*per_cpu_ptr((b ? b : &sb)->alloc_hint, cpu) = v;
	}
	std::string show(void (*fn)(struct sbitmap *, struct seq_file *), struct sbitmap *b)
	{
		static char buf[4096];
		host::seq_sink sink = {buf, sizeof(buf), 0};
		fn(b, host::as_seq_file(&sink));
		return std::string(buf, sink.count);
	}
};

TEST_F(Sbitmap, Geometry)
{
	struct Case {
		unsigned int depth;
		int shift;
		int ret;
		unsigned int shift_out, map_nr, last_depth;
	} cases[] = {
		{10, -1, 0, 1, 5, 2},	  {128, -1, 0, 5, 4, 32}, {127, -1, 0, 4, 8, 15},
		{64, -1, 0, 4, 4, 16},	  {3, -1, 0, 5, 1, 3},	  {1000, -1, 0, 5, 32, 8},
		{100, 3, 0, 3, 13, 4},	  {0, -1, 0, 5, 0, 0},	  {64, 6, -EINVAL, 0, 0, 0},
	};
	for (const Case &c : cases) {
		struct sbitmap b = {};
		ASSERT_EQ(sbitmap_init_node(&b, c.depth, c.shift, GFP_KERNEL, NUMA_NO_NODE, false, true), c.ret)
			<< c.depth;
		if (c.ret)
			continue;
		EXPECT_EQ(b.shift, c.shift_out) << c.depth;
		EXPECT_EQ(b.map_nr, c.map_nr) << c.depth;
		if (c.map_nr)
			EXPECT_EQ(__map_depth(&b, c.map_nr - 1), c.last_depth) << c.depth;
		else
			EXPECT_EQ(b.map, nullptr);
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			EXPECT_LE(hint(cpu, &b), c.depth ? c.depth - 1 : 0);
		// An empty bitmap hands out the first bit of the hint's word.
		int first = c.depth ? static_cast<int>(SB_NR_TO_INDEX(&b, hint(0, &b)) << b.shift) : -1;
		EXPECT_EQ(sbitmap_get(&b), first) << c.depth;
		sbitmap_free(&b);
	}
}

TEST_F(Sbitmap, AllocationFailuresLeaveNothingBehind)
{
	for (int nth = 1; nth <= 2; nth++) {
		host::fail_nth_alloc(nth);
		EXPECT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), -ENOMEM) << nth;
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::percpu_live(), percpu_before) << nth;
		EXPECT_EQ(host::live_allocations(), live_before) << nth;
	}
	// The wait queues come last: their failure frees the bitmap.
	host::fail_nth_alloc(3);
	EXPECT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(sbq.ws, nullptr);
}

TEST_F(Sbitmap, AllocatesEveryBitOnceThenFails)
{
	ASSERT_EQ(sbitmap_init_node(&sb, 10, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		set_hint(cpu, 2 * cpu + 1);
	}
	std::set<int> got;
	for (int i = 0; i < 10; i++) {
		host::set_this_cpu(i % NR_CPUS);
		int nr = sbitmap_get(&sb);
		ASSERT_GE(nr, 0);
		ASSERT_LT(nr, 10);
		EXPECT_TRUE(got.insert(nr).second) << nr << " handed out twice";
	}
	EXPECT_EQ(sbitmap_weight(&sb), 10u);
	set_hint(3, 7);
	host::set_this_cpu(3);
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(hint(3), 0u) << "a full map resets the hint";
	// A hint at or beyond the depth is replaced before use.
	set_hint(2, 1000);
	host::set_this_cpu(2);
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(hint(2), 0u);
}

TEST_F(Sbitmap, ShallowDepthSharesOutPerWord)
{
	struct Case {
		unsigned int depth;
		int shift;
		unsigned long shallow;
		std::vector<unsigned int> per_word;
	} cases[] = {
		{64, 4, 16, {4, 4, 4, 4}},
		{64, 4, 20, {5, 5, 5, 5}},
		// 8 * 10 / 24 = 3, remainder 8: the first word gets one more.
		{24, 3, 10, {4, 3, 3}},
		{64, 4, 64, {16, 16, 16, 16}},
		{64, 4, 0, {0, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		struct sbitmap b = {};
		ASSERT_EQ(sbitmap_init_node(&b, c.depth, c.shift, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
		std::vector<unsigned int> per_word(b.map_nr);
		int nr;
		while ((nr = sbitmap_get_shallow(&b, c.shallow)) != -1) {
			unsigned int w = SB_NR_TO_INDEX(&b, nr), bit = SB_NR_TO_BIT(&b, nr);
			ASSERT_LT(bit, c.per_word[w]) << "bit " << nr << " beyond the word's share";
			per_word[w]++;
		}
		EXPECT_EQ(per_word, c.per_word) << c.depth << "/" << c.shallow;
		sbitmap_free(&b);
	}
}

TEST_F(Sbitmap, RoundRobinGoesOnAfterTheLastBit)
{
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 8, 3, true, GFP_KERNEL, NUMA_NO_NODE), 0);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(__sbitmap_queue_get(&sbq), i);
	sbitmap_queue_clear(&sbq, 0, 0);
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 4) << "not the freed low bit";
	unsigned int off;
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 2, &off), 0u) << "no batches in round-robin mode";
}

TEST_F(Sbitmap, FreedBitsAreFreeAtOnceAndMergedOnDemand)
{
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 16, 2, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	struct sbitmap *b = &sbq.sb;
	for (int i = 0; i < 16; i++)
		ASSERT_NE(__sbitmap_queue_get(&sbq), -1);
	ASSERT_EQ(__sbitmap_queue_get(&sbq), -1);
	EXPECT_TRUE(sbitmap_any_bit_set(b));

	sbitmap_queue_clear(&sbq, 9, 1);
	EXPECT_EQ(sbitmap_weight(b), 15u) << "free as soon as it is in cleared";
	EXPECT_EQ(__sbitmap_weight(b, false), 1u);
	EXPECT_EQ(__sbitmap_weight(b, true), 16u) << "still set in its word";
	EXPECT_EQ(hint(1, b), 9u) << "the freeing CPU starts there next";
	host::set_this_cpu(1);
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 9) << "handed out again after the merge";
	EXPECT_EQ(__sbitmap_weight(b, false), 0u);

	// Freed everywhere: nothing in use any more.
	for (unsigned int i = 0; i < 16; i++)
		sbitmap_queue_clear(&sbq, i, 0);
	EXPECT_FALSE(sbitmap_any_bit_set(b));
	// A resize merges everything.
	sbitmap_queue_resize(&sbq, 8);
	EXPECT_EQ(b->map_nr, 2u);
	EXPECT_EQ(__sbitmap_weight(b, false), 0u);
	EXPECT_EQ(__sbitmap_weight(b, true), 0u);
}

TEST_F(Sbitmap, BatchesTakeRunsWithinAWord)
{
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, 5, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	struct sbitmap *b = &sbq.sb;
	unsigned int off = 99;

	// Word 0 has only its top three bits free: no run of 4 there.
	b->map[0].word = 0x1fffffff;
	b->map[1].word = ~0UL;
	set_hint(0, 0, b);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &off), 0u);
	EXPECT_EQ(off, 99u);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 3, &off), 0x7u);
	EXPECT_EQ(off, 29u);

	// Word 1: bits 0, 1 and 3 in use; a run of 4 from the first free bit
	// keeps only the bits that were free.
	b->map[1].word = 0xb;
	set_hint(0, 32, b);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &off), 0xdu);
	EXPECT_EQ(off, 34u);
	EXPECT_EQ(b->map[1].word, 0x3fu);

	// A full word is skipped, even with bits waiting in cleared: they are
	// merged first.
	b->map[1].word = ~0UL;
	b->map[1].cleared = 0xf0;
	set_hint(0, 40, b);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &off), 0xfu);
	EXPECT_EQ(off, 36u);

	int tags[] = {36, 37, 38, 39, 29, 30};
	sbitmap_queue_clear_batch(&sbq, 0, tags, 6);
	EXPECT_EQ(b->map[1].word, ~0xf0UL);
	EXPECT_EQ(b->map[0].word, 0x9fffffffu) << "bit 31 stays taken";
	EXPECT_EQ(hint(0, b), 30u);
}

// A waiter whose wake-ups are counted.
struct Waiter {
	struct sbq_wait_entry w;
	int woken = 0;
};

int count_wake(struct wait_entry *e, unsigned int mode, int flags, void *key)
{
	container_of(e, Waiter, w.wait)->woken++;
	list_del_init(&e->entry);
	return 1;
}

void init_waiter(Waiter *w)
{
	init_wait_entry(&w->w.wait, 0);
	w->w.wait.func = count_wake;
	w->w.sbq = nullptr;
}

TEST_F(Sbitmap, WakeUpsComeInBatches)
{
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	EXPECT_EQ(sbq.wake_batch, 8u);
	for (int i = 0; i < 64; i++)
		ASSERT_NE(__sbitmap_queue_get(&sbq), -1);

	// Nobody waits: freeing does no wake-up accounting at all.
	sbitmap_queue_clear(&sbq, 0, 0);
	EXPECT_EQ(atomic_read(&sbq.freed_count), 0);
	ASSERT_EQ(__sbitmap_queue_get(&sbq), 0);

	Waiter w[10];
	for (int i = 0; i < 10; i++) {
		init_waiter(&w[i]);
		sbitmap_prepare_to_wait(&sbq, &sbq.ws[i % 3], &w[i].w, TASK_UNINTERRUPTIBLE);
	}
	sbitmap_prepare_to_wait(&sbq, &sbq.ws[0], &w[0].w, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 10) << "counted once each";

	for (unsigned int i = 0; i < 7; i++)
		sbitmap_queue_clear(&sbq, i, 0);
	int woken = 0;
	for (auto &x : w)
		woken += x.woken;
	EXPECT_EQ(woken, 0) << "7 frees are less than a batch";
	sbitmap_queue_clear(&sbq, 7, 0);
	woken = 0;
	for (auto &x : w)
		woken += x.woken;
	EXPECT_EQ(woken, 8) << "one batch of 8, spread over the queues";
	EXPECT_EQ(atomic_read(&sbq.woken_count), 8);
	EXPECT_EQ(atomic_read(&sbq.wake_index), 3) << "moved on past the queues it woke";

	std::string text = show(sbitmap_show, &sbq.sb);
	EXPECT_EQ(text, "depth=64\nbusy=56\ncleared=8\nbits_per_word=16\nmap_nr=4\n");

	// Left: w5 and w8, both on queue 2. Waking all gives each non-empty
	// queue one ordinary wake-up.
	sbitmap_queue_wake_all(&sbq);
	EXPECT_EQ(w[5].woken, 1);
	EXPECT_EQ(w[8].woken, 0);
	sbitmap_queue_wake_all(&sbq);
	for (auto &x : w)
		EXPECT_EQ(x.woken, 1);
	for (int i = 0; i < 10; i++)
		sbitmap_finish_wait(&sbq, &sbq.ws[i % 3], &w[i].w);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 0);

	// The add/del pair counts the same way.
	Waiter a;
	init_waiter(&a);
	sbitmap_add_wait_queue(&sbq, &sbq.ws[5], &a.w);
	sbitmap_add_wait_queue(&sbq, &sbq.ws[5], &a.w);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 1);
	sbitmap_del_wait_queue(&a.w);
	sbitmap_del_wait_queue(&a.w);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
	EXPECT_FALSE(waitqueue_active(&sbq.ws[5].wait));
}

TEST_F(Sbitmap, WakeBatchFollowsDepthAndUsers)
{
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 4, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	EXPECT_EQ(sbq.wake_batch, 1u) << "at least one";
	sbitmap_queue_free(&sbq);
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 256, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	EXPECT_EQ(sbq.wake_batch, 8u) << "at most eight";
	sbitmap_queue_min_shallow_depth(&sbq, 16);
	EXPECT_EQ(sbq.wake_batch, 2u);
	sbitmap_queue_resize(&sbq, 8);
	EXPECT_EQ(sbq.wake_batch, 1u);
	sbitmap_queue_resize(&sbq, 256);
	sbitmap_queue_recalculate_wake_batch(&sbq, 3);
	EXPECT_EQ(sbq.wake_batch, 8u) << "ceil(256 / 3) / 8, at most 8";
	sbitmap_queue_recalculate_wake_batch(&sbq, 20);
	EXPECT_EQ(sbq.wake_batch, 1u) << "ceil(256 / 20) / 8";

	host::printk_clear();
	sbitmap_queue_get_shallow(&sbq, 8);
	EXPECT_EQ(host::warn_count(), 1) << "below the recorded minimum";
}

TEST_F(Sbitmap, TextViews)
{
	ASSERT_EQ(sbitmap_init_node(&sb, 16, 4, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	EXPECT_EQ(show(sbitmap_bitmap_show, &sb), "00000000: 0000\n");
	sb.map[0].word = 1 << 0 | 1 << 9 | 1 << 12;
	sb.map[0].cleared = 1 << 12; // freed: shown as free
	EXPECT_EQ(show(sbitmap_bitmap_show, &sb), "00000000: 0102\n");
	sbitmap_free(&sb);

	// 160 bits in 5 words: bytes pack across words, 16 to a line.
	ASSERT_EQ(sbitmap_init_node(&sb, 160, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	sb.map[4].word = 0xff00;
	EXPECT_EQ(show(sbitmap_bitmap_show, &sb),
		  "00000000: 0000 0000 0000 0000 0000 0000 0000 0000\n00000010: 00ff 0000\n");
	// An odd number of bits ends in a partial byte.
	sbitmap_free(&sb);
	ASSERT_EQ(sbitmap_init_node(&sb, 12, 2, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	sb.map[2].word = 0x2;
	EXPECT_EQ(show(sbitmap_bitmap_show, &sb), "00000000: 0002\n");
	sbitmap_free(&sb);
	ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	EXPECT_EQ(show(sbitmap_bitmap_show, &sb), "") << "nothing to print";

	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 8, 3, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		set_hint(cpu, cpu + 1, &sbq.sb);
	Waiter w;
	init_waiter(&w);
	sbitmap_prepare_to_wait(&sbq, &sbq.ws[1], &w.w, TASK_UNINTERRUPTIBLE);
	static char buf[4096];
	host::seq_sink sink = {buf, sizeof(buf), 0};
	sbitmap_queue_show(&sbq, host::as_seq_file(&sink));
	EXPECT_EQ(std::string(buf, sink.count), "depth=8\nbusy=0\ncleared=0\nbits_per_word=8\nmap_nr=1\n"
						"alloc_hint={1, 2, 3, 4}\n"
						"wake_batch=1\nwake_index=0\nws_active=1\n"
						"ws={\n\t{.wait=inactive},\n\t{.wait=active},\n\t{.wait=inactive},\n"
						"\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n"
						"\t{.wait=inactive},\n\t{.wait=inactive},\n}\n"
						"round_robin=0\nmin_shallow_depth=4294967295\n");
	sbitmap_finish_wait(&sbq, &sbq.ws[1], &w.w);
}

TEST_F(Sbitmap, BadBitNumbersAreRefused)
{
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 10, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	host::printk_clear();
	sbitmap_queue_clear(&sbq, 10, 0);
	sbitmap_queue_clear(&sbq, 4000, 0);
	int tags[] = {3, 5000};
	ASSERT_EQ(__sbitmap_queue_get(&sbq), 0);
	sbq.sb.map[1].word = 0x2; // bit 3 in use
	sbitmap_queue_clear_batch(&sbq, 0, tags, 2);
	EXPECT_EQ(sbq.sb.map[1].word, 0u) << "the good tag is freed";
	sbitmap_queue_clear_batch(&sbq, 0, tags, 0);
	EXPECT_GE(host::warn_count(), 1);
	EXPECT_EQ(__sbitmap_weight(&sbq.sb, false), 0u);

	// Growing past the words allocated at initialisation is cut back.
	sbitmap_queue_resize(&sbq, 1000);
	EXPECT_EQ(sbq.sb.map_nr, 5u);
	EXPECT_EQ(sbq.sb.depth, 10u);

	// A bitmap without hints cannot allocate.
	ASSERT_EQ(sbitmap_init_node(&sb, 32, -1, GFP_KERNEL, NUMA_NO_NODE, false, false), 0);
	EXPECT_EQ(sb.alloc_hint, nullptr);
	EXPECT_EQ(sbitmap_get(&sb), -1);
}

} // namespace
