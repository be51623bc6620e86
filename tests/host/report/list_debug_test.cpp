// List checks: every kind of corruption is reported with its own text and
// the list is left exactly as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/bug.h>
#include <kavro/list.h>
#include <kavro/sprintf.h>
#include "host_layer.h"
#include "report_services.h"

namespace {

std::string px(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%px", p);
	return buf;
}

// A three-entry list head -> a -> b -> head, plus a spare entry.
struct fixture {
	struct list_head head, a, b, spare;
	fixture()
	{
		INIT_LIST_HEAD(&head);
		list_add_tail(&a, &head);
		list_add_tail(&b, &head);
		spare = {nullptr, nullptr};
	}
	std::vector<struct list_head *> links() const
	{
		return {head.next, head.prev, a.next, a.prev, b.next, b.prev, spare.next, spare.prev};
	}
};

class ListDebug : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::report::reset();
		host::printk_clear();
	}
	// One warning, one cut line before the message, the message itself.
	static void expect_report(const std::string &message)
	{
		const std::string text = host::printk_log();
		EXPECT_EQ(host::warn_count(), 1) << text;
		EXPECT_EQ(text.find(KERN_WARNING CUT_HERE), 0u) << text;
		EXPECT_EQ(text.find(CUT_HERE, sizeof(KERN_WARNING)), std::string::npos) << text;
		EXPECT_EQ(text.find(message), sizeof(KERN_WARNING CUT_HERE) - 1) << text;
	}
};

TEST_F(ListDebug, GoodChangesPass)
{
	fixture f;
	EXPECT_EQ(f.head.next, &f.a);
	EXPECT_EQ(f.b.next, &f.head);
	list_del(&f.a);
	EXPECT_EQ(f.head.next, &f.b);
	EXPECT_EQ(f.b.prev, &f.head);
	EXPECT_EQ(f.a.next, LIST_POISON1);
	EXPECT_EQ(f.a.prev, LIST_POISON2);
	EXPECT_EQ(host::warn_count(), 0);
	EXPECT_EQ(std::string(host::printk_log()), "");
}

TEST_F(ListDebug, InsertionChecks)
{
	struct list_head stray = {};
	struct {
		const char *name;
		struct list_head *(*prev)(fixture &);
		struct list_head *(*next)(fixture &);
		struct list_head *(*entry)(fixture &);
		void (*corrupt)(fixture &, struct list_head *);
		std::string (*message)(fixture &, struct list_head *);
	} cases[] = {
		{"prev null", [](fixture &) -> struct list_head * { return nullptr; },
		 [](fixture &f) { return &f.a; }, [](fixture &f) { return &f.spare; }, nullptr,
		 [](fixture &, struct list_head *) { return std::string("list_add corruption. prev is NULL.\n"); }},
		{"next null", [](fixture &f) { return &f.a; },
		 [](fixture &) -> struct list_head * { return nullptr; }, [](fixture &f) { return &f.spare; }, nullptr,
		 [](fixture &, struct list_head *) { return std::string("list_add corruption. next is NULL.\n"); }},
		{"next->prev", [](fixture &f) { return &f.head; }, [](fixture &f) { return &f.a; },
		 [](fixture &f) { return &f.spare; }, [](fixture &f, struct list_head *s) { f.a.prev = s; },
		 [](fixture &f, struct list_head *s) {
			 return "list_add corruption. next->prev should be prev (" + px(&f.head) + "), but was " + px(s) +
				". (next=" + px(&f.a) + ").\n";
		 }},
		{"prev->next", [](fixture &f) { return &f.head; }, [](fixture &f) { return &f.a; },
		 [](fixture &f) { return &f.spare; }, [](fixture &f, struct list_head *s) { f.head.next = s; },
		 [](fixture &f, struct list_head *s) {
			 return "list_add corruption. prev->next should be next (" + px(&f.a) + "), but was " + px(s) +
				". (prev=" + px(&f.head) + ").\n";
		 }},
		{"double add", [](fixture &f) { return &f.head; }, [](fixture &f) { return &f.a; },
		 [](fixture &f) { return &f.a; }, nullptr,
		 [](fixture &f, struct list_head *) {
			 return "list_add double add: new=" + px(&f.a) + ", prev=" + px(&f.head) + ", next=" + px(&f.a) +
				".\n";
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host::printk_clear();
		fixture f;
		if (c.corrupt)
			c.corrupt(f, &stray);
		const auto before = f.links();
		EXPECT_FALSE(__list_add_valid_or_report(c.entry(f), c.prev(f), c.next(f)));
		expect_report(c.message(f, &stray));
		EXPECT_EQ(f.links(), before);
	}
}

TEST_F(ListDebug, DoubleAddThroughListAddLeavesListAlone)
{
	fixture f;
	const auto before = f.links();
	list_add(&f.a, &f.head); // a is already the head's neighbour
	EXPECT_EQ(f.links(), before);
	expect_report("list_add double add: new=" + px(&f.a) + ", prev=" + px(&f.head) + ", next=" + px(&f.a) + ".\n");
}

TEST_F(ListDebug, RemovalChecks)
{
	struct list_head stray = {};
	struct {
		const char *name;
		void (*corrupt)(fixture &, struct list_head *);
		std::string (*message)(fixture &, struct list_head *);
	} cases[] = {
		{"next null", [](fixture &f, struct list_head *) { f.a.next = nullptr; },
		 [](fixture &f, struct list_head *) { return "list_del corruption, " + px(&f.a) + "->next is NULL\n"; }},
		{"prev null", [](fixture &f, struct list_head *) { f.a.prev = nullptr; },
		 [](fixture &f, struct list_head *) { return "list_del corruption, " + px(&f.a) + "->prev is NULL\n"; }},
		{"poison 1", [](fixture &f, struct list_head *) { f.a.next = LIST_POISON1; },
		 [](fixture &f, struct list_head *) {
			 return "list_del corruption, " + px(&f.a) + "->next is LIST_POISON1 (" + px(LIST_POISON1) + ")\n";
		 }},
		{"poison 2", [](fixture &f, struct list_head *) { f.a.prev = LIST_POISON2; },
		 [](fixture &f, struct list_head *) {
			 return "list_del corruption, " + px(&f.a) + "->prev is LIST_POISON2 (" + px(LIST_POISON2) + ")\n";
		 }},
		{"prev->next", [](fixture &f, struct list_head *s) { f.head.next = s; },
		 [](fixture &f, struct list_head *s) {
			 return "list_del corruption. prev->next should be " + px(&f.a) + ", but was " + px(s) +
				". (prev=" + px(&f.head) + ")\n";
		 }},
		{"next->prev", [](fixture &f, struct list_head *s) { f.b.prev = s; },
		 [](fixture &f, struct list_head *s) {
			 return "list_del corruption. next->prev should be " + px(&f.a) + ", but was " + px(s) +
				". (next=" + px(&f.b) + ")\n";
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host::printk_clear();
		fixture f;
		c.corrupt(f, &stray);
		const auto before = f.links();
		list_del(&f.a);
		// The removal did not happen: only the removed entry's own links are
		// poisoned by list_del, its neighbours are untouched.
		auto after = f.links();
		EXPECT_EQ(after[0], before[0]);
		EXPECT_EQ(after[1], before[1]);
		EXPECT_EQ(after[4], before[4]);
		EXPECT_EQ(after[5], before[5]);
		expect_report(c.message(f, &stray));
	}

	// The check alone changes nothing at all.
	host::printk_clear();
	fixture f;
	f.a.next = nullptr;
	const auto before = f.links();
	EXPECT_FALSE(__list_del_entry_valid_or_report(&f.a));
	EXPECT_EQ(f.links(), before);
}

} // namespace
