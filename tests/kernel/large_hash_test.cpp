// Sizing and placement of the large system hash tables.
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/large_hash.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>

KTEST(large_hash, sizing_follows_memory_and_limits)
{
	const unsigned long saved_low = boot_lowmem_free_pages, saved_all = boot_all_free_pages;
	boot_lowmem_free_pages = boot_all_free_pages = 131072; // 512 MiB
	static const struct {
		unsigned long bucket, count;
		int scale;
		unsigned long low, high;
		unsigned int log2;
	} cases[] = {
		{4, 0, 13, 2, 0, 16},      // one bucket per 8 KiB: 65536 entries
		{32, 0, 26, 0, 0, 7},      // 16 entries raised to a page's worth
		{8, 1000, 0, 0, 0, 10},    // an explicit count is rounded up
		{8, 1000, 0, 0, 1000, 9},  // and capped, then rounded down
		{8, 1, 0, 2048, 0, 11},    // the low limit
		{8, 1024, 0, 4096, 1000, 9}, // a high limit below the low one wins
		{128, 1 << 30, 0, 0, 0, 18}, // a sixteenth of all free memory
	};
	for (const auto &c : cases)
		KEXPECT_EQ(large_hash_log2(c.bucket, c.count, c.scale, c.low, c.high), c.log2);
	boot_lowmem_free_pages = saved_low;
	boot_all_free_pages = saved_all;
}

KTEST(large_hash, tables_above_4m_come_from_vmalloc)
{
	ktest_log::capture_start();
	unsigned int mask = 0;
	void *t = alloc_large_system_hash("Probe", 8, 1 << 20, 0, LARGE_HASH_ZERO, nullptr, &mask, 0, 1 << 20);
	ktest_log::capture_stop();
	KEXPECT_TRUE(t != nullptr);
	KEXPECT_EQ(mask, (1U << 20) - 1);
	KEXPECT_TRUE(is_vmalloc_addr(t));
	KEXPECT_TRUE(strstr(ktest_log::captured,
			    "Probe hash table entries: 1048576 (order: 11, 8388608 bytes, vmalloc)\n") != nullptr);
	vfree(t);
}
