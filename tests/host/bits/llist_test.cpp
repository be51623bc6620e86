// Lock-free lists and the lightweight queue, alone and with concurrent
// producers.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/llist.h>
#include <kavro/lwq.h>
#include "host_layer.h"

namespace {

struct item {
	int producer;
	int seq;
	struct llist_node node;
	struct lwq_node qnode;
};

TEST(Llist, PushPopAndReverse)
{
	LLIST_HEAD(head);
	struct llist_node n[4];

	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_TRUE(llist_add(&n[0], &head)) << "the list was empty";
	// A pre-linked chain n1 -> n2 goes on top.
	n[1].next = &n[2];
	EXPECT_FALSE(llist_add_batch(&n[1], &n[2], &head));
	EXPECT_FALSE(llist_add(&n[3], &head));

	// Newest first: 3, 1, 2, 0.
	EXPECT_FALSE(llist_del_first_this(&head, &n[1]));
	EXPECT_TRUE(llist_del_first_this(&head, &n[3]));
	EXPECT_EQ(llist_del_first(&head), &n[1]);
	struct llist_node *rest = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	ASSERT_EQ(rest, &n[2]);
	EXPECT_EQ(rest->next, &n[0]);
	EXPECT_EQ(n[0].next, nullptr);

	struct llist_node *rev = llist_reverse_order(rest);
	EXPECT_EQ(rev, &n[0]);
	EXPECT_EQ(rev->next, &n[2]);
	EXPECT_EQ(n[2].next, nullptr);
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);

	init_llist_node(&n[3]);
	EXPECT_FALSE(llist_on_list(&n[3]));
	llist_add(&n[3], &head);
	EXPECT_TRUE(llist_on_list(&n[3]));
}

TEST(Llist, ConcurrentProducersLoseNothing)
{
	constexpr int producers = 4, per_producer = 3000;
	std::vector<item> items(producers * per_producer);
	LLIST_HEAD(head);
	std::atomic<int> done{0};
	std::vector<int> seen(items.size());
	long taken = 0;

	std::vector<std::thread> threads;
	for (int p = 0; p < producers; p++) {
		threads.emplace_back([&, p] {
			for (int i = 0; i < per_producer; i++)
				llist_add(&items[p * per_producer + i].node, &head);
			done++;
		});
	}
	// The consumer takes whole batches while the producers run.
	for (;;) {
		bool finished = done == producers;
		struct llist_node *pos, *n;
		llist_for_each_safe(pos, n, llist_del_all(&head)) {
			seen[llist_entry(pos, struct item, node) - items.data()]++;
			taken++;
		}
		if (finished)
			break;
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(taken, static_cast<long>(items.size()));
	for (size_t i = 0; i < seen.size(); i++)
		ASSERT_EQ(seen[i], 1) << i;
}

TEST(Lwq, FirstInFirstOut)
{
	struct lwq q;
	item it[6];
	lwq_init(&q);

	EXPECT_TRUE(lwq_empty(&q));
	EXPECT_EQ(__lwq_dequeue(&q), nullptr);
	EXPECT_EQ(lwq_dequeue_all(&q), nullptr);

	for (int i = 0; i < 6; i++)
		it[i].seq = i;
	EXPECT_TRUE(lwq_enqueue(&it[0].qnode, &q));
	EXPECT_FALSE(lwq_enqueue(&it[1].qnode, &q));
	EXPECT_FALSE(lwq_enqueue(&it[2].qnode, &q));
	item *first = lwq_dequeue(&q, item, qnode);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->seq, 0);
	// Nodes taken over to ready stay ahead of the ones pushed later.
	EXPECT_FALSE(lwq_enqueue(&it[3].qnode, &q));
	EXPECT_EQ(lwq_dequeue(&q, item, qnode)->seq, 1);
	EXPECT_FALSE(lwq_enqueue(&it[4].qnode, &q));

	// 2 is in ready, 3 and 4 were pushed: all in order.
	struct llist_node *all = lwq_dequeue_all(&q);
	EXPECT_TRUE(lwq_empty(&q));
	for (int want = 2; want <= 4; want++) {
		ASSERT_NE(all, nullptr);
		EXPECT_EQ(container_of(all, item, qnode.node)->seq, want);
		all = all->next;
	}
	EXPECT_EQ(all, nullptr);

	EXPECT_TRUE(lwq_enqueue(&it[5].qnode, &q));
	EXPECT_EQ(lwq_dequeue(&q, item, qnode)->seq, 5);
	EXPECT_EQ(__lwq_dequeue(&q), nullptr);
}

TEST(Lwq, ConcurrentProducersKeepTheirOrder)
{
	constexpr int producers = 3, per_producer = 3000;
	std::vector<item> items(producers * per_producer);
	struct lwq q;
	lwq_init(&q);
	std::atomic<int> done{0};

	std::vector<std::thread> threads;
	for (int p = 0; p < producers; p++) {
		threads.emplace_back([&, p] {
			for (int i = 0; i < per_producer; i++) {
				item *it = &items[p * per_producer + i];
				it->producer = p;
				it->seq = i;
				lwq_enqueue(&it->qnode, &q);
			}
			done++;
		});
	}
	int next_seq[producers] = {};
	long taken = 0;
	for (;;) {
		bool finished = done == producers;
		item *it;
		while ((it = lwq_dequeue(&q, item, qnode))) {
			ASSERT_EQ(it->seq, next_seq[it->producer]) << "producer " << it->producer;
			next_seq[it->producer]++;
			taken++;
		}
		if (finished && lwq_empty(&q))
			break;
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(taken, static_cast<long>(items.size()));
}

} // namespace
