// Tests of the priority-sorted list: order, the priority chain, requeueing
// and misuse, with both chains checked after every change.
#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/plist.h>
#include "host_layer.h"

namespace {

struct waiter {
	plist_entry pe;
	int id;
};

waiter *to_waiter(plist_entry *e) { return container_of(e, waiter, pe); }

// The ids in list order.
std::vector<int> ids(plist_list *head)
{
	std::vector<int> out;
	plist_entry *pos;
	plist_for_each(pos, head) {
		out.push_back(to_waiter(pos)->id);
		if (out.size() > 10000)
			break;
	}
	return out;
}

// Checks both chains: links consistent both ways, ascending priorities on
// the node chain, and exactly the first entry of each run on the priority
// chain, in order (none when there is a single run).
void check_chains(plist_list *head)
{
	std::vector<plist_entry *> nodes;
	for (list_head *l = head->node_link.next; l != &head->node_link; l = l->next) {
		ASSERT_EQ(l->next->prev, l) << "broken node chain";
		nodes.push_back(list_entry(l, plist_entry, node_link));
		ASSERT_LT(nodes.size(), 10000u);
	}
	ASSERT_EQ(head->node_link.next->prev, &head->node_link);

	std::vector<plist_entry *> run_firsts;
	for (size_t i = 0; i < nodes.size(); i++) {
		if (i > 0) {
			ASSERT_LE(nodes[i - 1]->prio, nodes[i]->prio) << "out of order";
		}
		if (i == 0 || nodes[i - 1]->prio != nodes[i]->prio)
			run_firsts.push_back(nodes[i]);
	}

	for (auto *n : nodes) {
		bool first_of_run = std::find(run_firsts.begin(), run_firsts.end(), n) != run_firsts.end();
		bool linked = !list_empty(&n->prio_link);
		ASSERT_EQ(linked, first_of_run && run_firsts.size() > 1)
			<< "priority chain membership wrong at prio " << n->prio;
		ASSERT_EQ(n->prio_link.next->prev, &n->prio_link);
	}
	if (run_firsts.size() > 1) {
		// Around the circle from the first run, back to it.
		list_head *l = &run_firsts[0]->prio_link;
		for (size_t i = 0; i < run_firsts.size(); i++, l = l->next)
			ASSERT_EQ(l, &run_firsts[i]->prio_link) << "priority chain out of order";
		ASSERT_EQ(l, &run_firsts[0]->prio_link);
	}
}

class Plist : public ::testing::Test {
protected:
	plist_list head;
	std::vector<waiter> w = std::vector<waiter>(64);

	void SetUp() override
	{
		plist_list_init(&head);
		for (size_t i = 0; i < w.size(); i++) {
			plist_entry_init(&w[i].pe, 0);
			w[i].id = i;
		}
		host::printk_clear();
	}

	void add(int id, int prio)
	{
		w[id].pe.prio = prio;
		plist_add(&w[id].pe, &head);
	}
};

TEST_F(Plist, AscendingAndFifoWithinPriority)
{
	add(0, 3);
	add(1, 1);
	add(2, 3);
	add(3, 2);
	EXPECT_EQ(ids(&head), (std::vector<int>{ 1, 3, 0, 2 }));
	check_chains(&head);
	EXPECT_EQ(plist_first(&head), &w[1].pe);
	EXPECT_EQ(plist_last(&head), &w[2].pe);

	// Negative, extreme and equal priorities, from both search ends.
	add(4, -5);
	add(5, 2);
	add(6, 100);
	add(7, 3);
	add(8, -5);
	add(9, 0);
	EXPECT_EQ(ids(&head), (std::vector<int>{ 4, 8, 9, 1, 3, 5, 0, 2, 7, 6 }));
	check_chains(&head);
}

TEST_F(Plist, DeleteHandsRunOverToSecond)
{
	add(0, 1);
	add(1, 2);
	add(2, 2);
	add(3, 3);
	ASSERT_FALSE(list_empty(&w[1].pe.prio_link));
	ASSERT_TRUE(list_empty(&w[2].pe.prio_link));

	plist_del(&w[1].pe, &head);
	EXPECT_FALSE(list_empty(&w[2].pe.prio_link));
	EXPECT_TRUE(plist_entry_empty(&w[1].pe));
	EXPECT_TRUE(list_empty(&w[1].pe.prio_link));
	EXPECT_EQ(ids(&head), (std::vector<int>{ 0, 2, 3 }));
	check_chains(&head);

	// Down to one run, then to nothing.
	plist_del(&w[0].pe, &head);
	plist_del(&w[3].pe, &head);
	check_chains(&head);
	plist_del(&w[2].pe, &head);
	EXPECT_TRUE(plist_list_empty(&head));
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(Plist, Requeue)
{
	add(0, 1);
	add(1, 5); // the only entry of its priority
	add(2, 7);
	add(3, 7);
	add(4, 7);
	add(5, 9);

	plist_requeue(&w[1].pe, &head);
	EXPECT_EQ(ids(&head), (std::vector<int>{ 0, 1, 2, 3, 4, 5 }));
	plist_requeue(&w[5].pe, &head); // the last of the list
	EXPECT_EQ(ids(&head), (std::vector<int>{ 0, 1, 2, 3, 4, 5 }));

	plist_requeue(&w[2].pe, &head);
	EXPECT_EQ(ids(&head), (std::vector<int>{ 0, 1, 3, 4, 2, 5 }));
	check_chains(&head);
	plist_requeue(&w[4].pe, &head);
	EXPECT_EQ(ids(&head), (std::vector<int>{ 0, 1, 3, 2, 4, 5 }));
	check_chains(&head);

	// At the end of the list.
	plist_del(&w[5].pe, &head);
	plist_requeue(&w[3].pe, &head);
	EXPECT_EQ(ids(&head), (std::vector<int>{ 0, 1, 2, 4, 3 }));
	check_chains(&head);
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(Plist, RequeueOnEmptyListOrAbsentEntryIsFatal)
{
	EXPECT_DEATH(plist_requeue(&w[0].pe, &head), "kernel BUG at");
	add(1, 1);
	EXPECT_DEATH(plist_requeue(&w[0].pe, &head), "kernel BUG at");
}

// An entry still on a list is reported and not linked a second time.
TEST_F(Plist, AddingQueuedEntryIsRefused)
{
	plist_list other;
	plist_list_init(&other);
	add(0, 1);
	add(1, 2);
	add(2, 2);

	plist_add(&w[1].pe, &other);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_TRUE(plist_list_empty(&other));
	w[2].pe.prio = 0;
	plist_add(&w[2].pe, &head);
	EXPECT_EQ(host::warn_count(), 2);
	w[2].pe.prio = 2;
	EXPECT_EQ(ids(&head), (std::vector<int>{ 0, 1, 2 }));
	check_chains(&head);
}

// A corrupted neighbour stops the change that would go through it: the
// check reports it and the links of the list stay as they were.
TEST_F(Plist, CorruptedNeighbourIsReported)
{
	add(0, 1);
	add(1, 2);
	add(2, 3);
	list_head *saved_prev = w[2].pe.node_link.prev;
	w[2].pe.node_link.prev = &w[5].pe.node_link; // bogus back link

	plist_del(&w[1].pe, &head);
	EXPECT_GE(host::warn_count(), 1);
	EXPECT_NE(std::string(host::printk_log()).find("list_del corruption"), std::string::npos);
	EXPECT_EQ(w[0].pe.node_link.next, &w[1].pe.node_link);
	EXPECT_EQ(w[2].pe.node_link.prev, &w[5].pe.node_link);
	EXPECT_EQ(w[5].pe.node_link.next, &w[5].pe.node_link);

	host::printk_clear();
	add(3, 4); // the end of the list is sound
	EXPECT_EQ(host::warn_count(), 0);
	host::printk_clear();
	add(4, 3); // before entry 3, whose back link is sound
	EXPECT_EQ(host::warn_count(), 0);
	w[2].pe.node_link.prev = saved_prev;
}

// Random adds, deletes and requeues against a sorted reference.
TEST_F(Plist, RandomAgainstReference)
{
	std::mt19937 rng(31337);
	std::vector<std::pair<int, int>> ref; // (prio, id) in list order
	std::vector<bool> on(w.size());

	for (int step = 0; step < 4000; step++) {
		int id = rng() % w.size();
		int op = rng() % 3;
		if (!on[id]) {
			int prio = (int)(rng() % 12) - 4;
			add(id, prio);
			auto it = std::upper_bound(ref.begin(), ref.end(), prio,
						   [](int p, const std::pair<int, int> &e) { return p < e.first; });
			ref.insert(it, { prio, id });
			on[id] = true;
		} else if (op == 0) {
			plist_requeue(&w[id].pe, &head);
			auto it = std::find(ref.begin(), ref.end(), std::make_pair(w[id].pe.prio, id));
			auto end = std::upper_bound(ref.begin(), ref.end(), w[id].pe.prio,
						    [](int p, const std::pair<int, int> &e) { return p < e.first; });
			std::rotate(it, it + 1, end);
		} else {
			plist_del(&w[id].pe, &head);
			ref.erase(std::find(ref.begin(), ref.end(), std::make_pair(w[id].pe.prio, id)));
			on[id] = false;
		}
		std::vector<int> want;
		for (auto &p : ref)
			want.push_back(p.second);
		ASSERT_EQ(ids(&head), want) << "at step " << step;
		ASSERT_NO_FATAL_FAILURE(check_chains(&head));
	}
	EXPECT_EQ(host::warn_count(), 0);
}

} // namespace
