// Heapsort, binary search and the stable list merge sort.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/list_sort.h>
#include <kavro/sort.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {

struct lcg {
	u64 s = 0x2545f4914f6cdd1dULL;
	u32 next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return static_cast<u32>(s >> 32);
	}
};

size_t elem_size;
int cmp_bytes(const void *a, const void *b) { return memcmp(a, b, elem_size); }

TEST(Sort, TooFewElementsOrSizeZeroDoNothing)
{
	static int calls;
	auto counting = [](const void *, const void *) {
		calls++;
		return 0;
	};
	int v[3] = {3, 2, 1};
	calls = 0;
	sort(v, 0, sizeof(int), counting, nullptr);
	sort(v, 1, sizeof(int), counting, nullptr);
	sort(v, 3, 0, counting, nullptr);
	sort_r(v, 1, sizeof(int), [](const void *, const void *, const void *) { return calls++, 0; }, nullptr, nullptr);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(v[0], 3);
	EXPECT_EQ(v[2], 1);
}

// Every element size takes its own exchange path: bytes (1, 3, 5),
// 32-bit words (4, 12) and 64-bit words (8, 16); the base is also
// misaligned, which the word exchanges must tolerate.
TEST(Sort, SortsEveryElementSizeAndCount)
{
	lcg r;
	for (size_t size : {1u, 2u, 3u, 4u, 5u, 8u, 12u, 16u}) {
		for (size_t num : {2u, 3u, 4u, 5u, 7u, 16u, 17u, 100u, 513u}) {
			for (size_t misalign : {0u, 1u}) {
				std::vector<unsigned char> buf(num * size + misalign);
				unsigned char *base = buf.data() + misalign;
				for (size_t i = 0; i < num * size; i++)
					base[i] = r.next() % (num < 10 ? 4 : 256); // plenty of equal keys
				std::vector<std::string> want;
				for (size_t i = 0; i < num; i++)
					want.emplace_back(reinterpret_cast<char *>(base + i * size), size);
				std::stable_sort(want.begin(), want.end());

				elem_size = size;
				sort(base, num, size, cmp_bytes, nullptr);
				for (size_t i = 0; i < num; i++)
					ASSERT_EQ(std::string(reinterpret_cast<char *>(base + i * size), size), want[i])
						<< "size " << size << " num " << num << " at " << i;
			}
		}
	}
}

TEST(Sort, PrivateDataAndCallerSwap)
{
	struct rec {
		int key;
		int id;
	};
	static int swaps;
	std::vector<rec> v;
	lcg r;
	for (int i = 0; i < 200; i++)
		v.push_back({static_cast<int>(r.next() % 50), i});

	bool descending = true;
	swaps = 0;
	sort_r(
		v.data(), v.size(), sizeof(rec),
		[](const void *a, const void *b, const void *priv) {
			int d = static_cast<const rec *>(a)->key - static_cast<const rec *>(b)->key;
			return *static_cast<const bool *>(priv) ? -d : d;
		},
		[](void *a, void *b, int size, const void *priv) {
			EXPECT_EQ(size, static_cast<int>(sizeof(rec)));
			EXPECT_TRUE(*static_cast<const bool *>(priv));
			std::swap(*static_cast<rec *>(a), *static_cast<rec *>(b));
			swaps++;
		},
		&descending);
	EXPECT_GT(swaps, 0);
	std::vector<bool> seen(200);
	for (size_t i = 0; i < v.size(); i++) {
		if (i) {
			ASSERT_GE(v[i - 1].key, v[i].key);
		}
		ASSERT_FALSE(seen[v[i].id]);
		seen[v[i].id] = true;
	}

	swaps = 0;
	sort(
		v.data(), v.size(), sizeof(rec),
		[](const void *a, const void *b) { return static_cast<const rec *>(a)->key - static_cast<const rec *>(b)->key; },
		[](void *a, void *b, int size) {
			std::swap(*static_cast<rec *>(a), *static_cast<rec *>(b));
			swaps++;
		});
	EXPECT_GT(swaps, 0);
	for (size_t i = 1; i < v.size(); i++)
		ASSERT_LE(v[i - 1].key, v[i].key);
}

int cmp_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return x < y ? -1 : x > y;
}

TEST(Bsearch, FindsEveryElementAndNothingElse)
{
	int key = 1;
	EXPECT_EQ(bsearch(&key, nullptr, 0, sizeof(int), cmp_int), nullptr);
	for (int n = 1; n <= 40; n++) {
		std::vector<int> v;
		for (int i = 0; i < n; i++)
			v.push_back(2 * i + 1); // odd keys
		for (int k = 0; k <= 2 * n + 1; k++) {
			void *found = bsearch(&k, v.data(), n, sizeof(int), cmp_int);
			if (k % 2 && k < 2 * n) {
				ASSERT_EQ(found, &v[k / 2]) << n << " " << k;
			} else {
				ASSERT_EQ(found, nullptr) << n << " " << k;
			}
		}
	}
}

struct item {
	struct list_head list;
	int key;
	int seq;
};

struct cmp_log {
	long calls;
	long self_calls; // cmp(b, b): the chance to reschedule
};

int cmp_items(void *priv, const struct list_head *a, const struct list_head *b)
{
	auto *log = static_cast<cmp_log *>(priv);
	log->calls++;
	if (a == b)
		log->self_calls++;
	return container_of(a, struct item, list)->key - container_of(b, struct item, list)->key;
}

void check_list(struct list_head *head, size_t n)
{
	size_t count = 0;
	struct list_head *prev = head;
	for (struct list_head *p = head->next; p != head; p = p->next) {
		ASSERT_EQ(p->prev, prev) << "prev link broken at " << count;
		if (prev != head) {
			auto *a = container_of(prev, struct item, list), *b = container_of(p, struct item, list);
			ASSERT_LE(a->key, b->key) << "out of order at " << count;
			if (a->key == b->key) {
				ASSERT_LT(a->seq, b->seq) << "equal keys reordered at " << count;
			}
		}
		prev = p;
		ASSERT_LE(++count, n);
	}
	ASSERT_EQ(head->prev, prev);
	ASSERT_EQ(count, n);
}

TEST(ListSort, SortedStableAndRelinked)
{
	lcg r;
	for (size_t n : {0u, 1u, 2u, 3u, 5u, 8u, 31u, 64u, 100u, 257u, 1000u}) {
		for (int keys : {3, 1000}) {
			std::vector<item> items(n);
			LIST_HEAD(head);
			for (size_t i = 0; i < n; i++) {
				items[i].key = r.next() % keys;
				items[i].seq = i;
				list_add_tail(&items[i].list, &head);
			}
			cmp_log log = {};
			list_sort(&log, &head, cmp_items);
			check_list(&head, n);
			if (n < 2) {
				EXPECT_EQ(log.calls, 0);
			}
		}
	}
}

TEST(ListSort, LongTailGivesTheComparisonAChanceToReschedule)
{
	// Already sorted: the last merge takes the first 1024 elements and then
	// links the other 976 without comparing them.
	std::vector<item> items(2000);
	LIST_HEAD(head);
	for (int i = 0; i < 2000; i++) {
		items[i].key = i;
		items[i].seq = i;
		list_add_tail(&items[i].list, &head);
	}
	cmp_log log = {};
	list_sort(&log, &head, cmp_items);
	check_list(&head, 2000);
	EXPECT_GE(log.self_calls, 3);
}

} // namespace
