// High-memory mappings across tasks: the persistent pool's reuse and
// waiting, temporary mappings that survive a switch, and zeroing of
// compound pages through temporary mappings.
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/kthread.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <x86/pgtable.h>

namespace {
struct page *high_page()
{
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM, 0);
	if (page && !PageHighMem(page)) {
		__free_pages(page, 0);
		return nullptr;
	}
	return page;
}

struct local_probe {
	struct page *page;
	void *addr;
	char seen[8];
	struct completion done;
};

// Another task on the same processor maps a page of its own while the
// first task sleeps with its mappings held.
int map_while_other_sleeps(void *data)
{
	auto *p = static_cast<struct local_probe *>(data);
	char *a = static_cast<char *>(kmap_local_page(p->page));
	p->addr = a;
	memcpy(p->seen, a, sizeof(p->seen));
	strcpy(a, "other");
	kunmap_local_page(a);
	complete(&p->done);
	return 0;
}

struct pool_waiter {
	struct page *page;
	void *addr;
	struct completion done;
};

int kmap_when_pool_full(void *data)
{
	auto *w = static_cast<struct pool_waiter *>(data);
	w->addr = kmap_high(w->page);
	complete(&w->done);
	return 0;
}
} // namespace

KTEST(highmem, pool_mapping_is_shared_and_released_on_flush)
{
	struct page *page = high_page();
	if (!page)
		return; // no high memory in this machine
	KEXPECT_TRUE(page_address(page) == nullptr);
	void *a = kmap_high(page);
	void *b = kmap_high(page);
	KEXPECT_TRUE(a == b);
	KEXPECT_GE(reinterpret_cast<unsigned long>(a), PKMAP_BASE());
	KEXPECT_TRUE(__kmap_to_page(a) == page);
	kunmap_high(page);
	kunmap_high(page);
	// Mapped but unused until the next flush.
	KEXPECT_TRUE(page_address(page) == a);
	__kmap_flush_unused();
	KEXPECT_TRUE(page_address(page) == nullptr);
	__free_pages(page, 0);
}

KTEST(highmem, local_mappings_survive_a_switch)
{
	struct page *mine[2] = {high_page(), high_page()};
	struct local_probe probe = {};
	probe.page = high_page();
	if (!mine[0] || !mine[1] || !probe.page)
		goto out;
	{
		init_completion(&probe.done);
		char *a = static_cast<char *>(kmap_local_page(mine[0]));
		char *b = static_cast<char *>(kmap_local_page(mine[1]));
		strcpy(a, "first");
		strcpy(b, "second");
		KEXPECT_TRUE(__kmap_to_page(a) == mine[0]);
		KEXPECT_EQ(current->kmap_local.depth, 2);
		struct task_struct *t = kthread_create(map_while_other_sleeps, &probe, "ktest_kmap");
		KEXPECT_FALSE(IS_ERR_OR_NULL(t));
		if (!IS_ERR_OR_NULL(t)) {
			wake_up_process(t);
			KEXPECT_NE(wait_for_completion_timeout(&probe.done, 10 * HZ), 0UL);
			// The other task's first slot is this task's first slot: it saw
			// its own page there, not ours.
			KEXPECT_TRUE(probe.addr == a);
			KEXPECT_TRUE(memcmp(probe.seen, "first", 6) != 0);
		}
		KEXPECT_STREQ(a, "first");
		KEXPECT_STREQ(b, "second");
		kunmap_local_page(b);
		kunmap_local_page(a);
		KEXPECT_EQ(current->kmap_local.depth, 0);
		char *c = static_cast<char *>(kmap_local_page(probe.page));
		KEXPECT_STREQ(c, "other");
		kunmap_local_page(c);
	}
out:
	for (struct page *p : mine)
		if (p)
			__free_pages(p, 0);
	if (probe.page)
		__free_pages(probe.page, 0);
}

KTEST(highmem, sixteen_local_mappings_nest)
{
	struct page *page = high_page();
	if (!page)
		return;
	void *maps[KM_MAX_IDX];
	for (unsigned int i = 0; i < KM_MAX_IDX; i++)
		maps[i] = kmap_local_page(page);
	KEXPECT_TRUE(maps[KM_MAX_IDX - 1] == reinterpret_cast<void *>(fix_to_virt(FIX_KMAP_BEGIN + KM_MAX_IDX - 1)));
	for (unsigned int i = KM_MAX_IDX; i > 0; i--)
		kunmap_local_page(maps[i - 1]);
	KEXPECT_EQ(current->kmap_local.depth, 0);
	__free_pages(page, 0);
}

KTEST(highmem, a_full_pool_makes_kmap_wait)
{
	constexpr unsigned int N = LAST_PKMAP;
	struct page **pages = static_cast<struct page **>(kzalloc((N + 1) * sizeof(struct page *), GFP_KERNEL));
	KEXPECT_TRUE(pages != nullptr);
	if (!pages)
		return;
	unsigned int got = 0;
	while (got <= N && (pages[got] = high_page()))
		got++;
	if (got)
		KEXPECT_GT(got, N); // enough high memory in this machine
	if (got > N) {
		// Every slot held (nothing else keeps kmaps at this point).
		for (unsigned int i = 0; i < N; i++)
			kmap_high(pages[i]);
		struct pool_waiter w = {};
		w.page = pages[N];
		init_completion(&w.done);
		struct task_struct *t = kthread_create(kmap_when_pool_full, &w, "ktest_kmap_wait");
		KEXPECT_FALSE(IS_ERR_OR_NULL(t));
		if (!IS_ERR_OR_NULL(t)) {
			wake_up_process(t);
			msleep(50);
			KEXPECT_FALSE(completion_done(&w.done));
			void *freed = page_address(pages[7]);
			kunmap_high(pages[7]);
			KEXPECT_NE(wait_for_completion_timeout(&w.done, 10 * HZ), 0UL);
			KEXPECT_TRUE(w.addr == freed);
			KEXPECT_TRUE(page_address(pages[N]) == freed);
			kunmap_high(pages[N]);
		}
		for (unsigned int i = 0; i < N; i++)
			if (i != 7)
				kunmap_high(pages[i]);
		__kmap_flush_unused();
	}
	for (unsigned int i = 0; i < got; i++)
		__free_pages(pages[i], 0);
	kfree(pages);
}

KTEST(highmem, zero_user_segments_spans_sub_pages)
{
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM | __GFP_COMP, 2);
	KEXPECT_TRUE(page != nullptr);
	if (!page)
		return;
	for (unsigned int i = 0; i < 4; i++) {
		void *p = kmap_local_page(page + i);
		memset(p, 0xff, PAGE_SIZE);
		kunmap_local_page(p);
	}
	zero_user_segments(page, 100, 5000, 9000, 9100);
	for (unsigned int i = 0; i < 4; i++) {
		const unsigned char *p = static_cast<const unsigned char *>(kmap_local_page(page + i));
		for (unsigned int off = 0; off < PAGE_SIZE; off++) {
			const unsigned int at = i * PAGE_SIZE + off;
			const bool zeroed = (at >= 100 && at < 5000) || (at >= 9000 && at < 9100);
			if (p[off] != (zeroed ? 0 : 0xff)) {
				KEXPECT_EQ(p[off], zeroed ? 0 : 0xff);
				break;
			}
		}
		kunmap_local_page(p);
	}
	KEXPECT_EQ(current->kmap_local.depth, 0);
	__free_pages(page, 2);
}
