// list_lru: adding and deleting items with their counts, and the bounded
// walk with each answer an isolate callback can give.
#include <gtest/gtest.h>
#include <vector>

#include <kavro/list_lru.h>

namespace {
struct item {
	struct list_head link;
	int id;
};

struct Fixture : ::testing::Test {
	struct list_lru lru = {};
	struct item items[3];
	void SetUp() override
	{
		ASSERT_EQ(list_lru_init(&lru), 0);
		for (int i = 0; i < 3; i++) {
			INIT_LIST_HEAD(&items[i].link);
			items[i].id = i;
		}
	}
	void TearDown() override { list_lru_destroy(&lru); }
	void add_all()
	{
		for (auto &it : items)
			ASSERT_TRUE(list_lru_add_obj(&lru, &it.link));
	}
};

struct walk_log {
	std::vector<int> visited;
	enum walk_result answer;
};

enum walk_result record(struct list_head *link, struct list_lru_one *list, spinlock_word *, void *arg)
{
	auto *log = static_cast<walk_log *>(arg);
	log->visited.push_back(container_of(link, struct item, link)->id);
	if (log->answer == walk_removed)
		list_lru_isolate(list, link);
	return log->answer;
}

using ListLru = Fixture;

TEST_F(ListLru, AddingTwiceCountsOnceAndDeletingUnlinkedFails)
{
	EXPECT_TRUE(list_lru_add_obj(&lru, &items[0].link));
	EXPECT_FALSE(list_lru_add_obj(&lru, &items[0].link));
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 1UL);
	EXPECT_EQ(list_lru_count_node(&lru, 0), 1UL);
	EXPECT_TRUE(list_lru_del_obj(&lru, &items[0].link));
	EXPECT_TRUE(list_empty(&items[0].link));
	EXPECT_FALSE(list_lru_del_obj(&lru, &items[0].link));
	EXPECT_FALSE(list_lru_del_obj(&lru, &items[1].link));
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 0UL);
}

TEST_F(ListLru, CountOfOneListIsNeverNegative)
{
	lru.node->items.count = -3;
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 0UL);
}

TEST_F(ListLru, WalksFollowTheCallbacksAnswers)
{
	static const struct {
		enum walk_result answer;
		unsigned long budget;
		std::vector<int> visited;
		unsigned long isolated, budget_left, left_on_list;
	} cases[] = {
		// Retries restart at the head until the budget is gone.
		{walk_retry, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 3},
		// Rotation cycles through the list: the first item comes round again.
		{walk_rotate, 7, {0, 1, 2, 0, 1, 2, 0}, 0, 0, 3},
		{walk_skip, 10, {0, 1, 2}, 0, 7, 3},
		{walk_stop, 10, {0}, 0, 9, 3},
		{walk_removed, 2, {0, 1}, 2, 0, 1},
		{walk_removed, 10, {0, 1, 2}, 3, 7, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.answer));
		TearDown();
		SetUp();
		add_all();
		walk_log log{{}, c.answer};
		unsigned long budget = c.budget;
		EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, record, &log, &budget), c.isolated);
		EXPECT_EQ(log.visited, c.visited);
		EXPECT_EQ(budget, c.budget_left);
		EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), c.left_on_list);
		EXPECT_EQ(list_lru_count_node(&lru, 0), c.left_on_list);
	}
}

TEST_F(ListLru, RemovalWithRetryRestartsAtTheHead)
{
	add_all();
	struct state {
		std::vector<int> visited;
	} st;
	auto cb = [](struct list_head *link, struct list_lru_one *list, spinlock_word *lock, void *arg) {
		auto *s = static_cast<state *>(arg);
		const int id = container_of(link, struct item, link)->id;
		s->visited.push_back(id);
		if (id == 1) {
			list_lru_isolate(list, link);
			return walk_removed_retry;
		}
		return walk_skip;
	};
	unsigned long budget = 10;
	EXPECT_EQ(list_lru_walk_one_irq(&lru, 0, nullptr, cb, &st, &budget), 1UL);
	EXPECT_EQ(st.visited, (std::vector<int>{0, 1, 0, 2}));
	EXPECT_EQ(list_lru_count_node(&lru, 0), 2UL);
}
} // namespace
