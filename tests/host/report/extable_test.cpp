// Exception tables: sorting with self-relative entries, search, trimming
// of module init entries, the start-up sort, and a real fault resumed at
// its fix-up.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/extable.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include "fault_fixup.h"
#include "host_layer.h"

namespace {

struct want {
	unsigned long insn, fixup;
	int data;
};

// Stores entry i of the table so that it names the given addresses.
void set_entry(struct exception_table_entry *e, const want &w)
{
	e->insn = static_cast<int>(w.insn - reinterpret_cast<unsigned long>(&e->insn));
	e->fixup = static_cast<int>(w.fixup - reinterpret_cast<unsigned long>(&e->fixup));
	e->data = w.data;
}

std::vector<want> table_contents(const struct exception_table_entry *t, size_t n)
{
	std::vector<want> out;
	for (size_t i = 0; i < n; i++)
		out.push_back({ex_to_insn(&t[i]), ex_fixup_addr(&t[i]), t[i].data});
	return out;
}

TEST(ExceptionTable, SortKeepsEachInstructionWithItsFixup)
{
	// Addresses on both sides of 0x80000000: the order is unsigned.
	const std::vector<want> wants = {
		{0xc1000400, 0xc1800000, 1}, {0x00001000, 0x00002000, 2}, {0xfffff000, 0xc1000000, 3},
		{0x7ffffff0, 0x80000010, 0x1103}, {0xc1000100, 0xc1000104, 17 | (-14 << 16)},
		{0x80000000, 0x00000010, 5}, {0xc1000200, 0xc1000300, 1},
	};
	struct exception_table_entry table[7];
	for (size_t i = 0; i < wants.size(); i++)
		set_entry(&table[i], wants[i]);

	sort_extable(table, table + 7);

	std::vector<want> sorted = wants;
	std::stable_sort(sorted.begin(), sorted.end(), [](const want &a, const want &b) { return a.insn < b.insn; });
	const auto got = table_contents(table, 7);
	for (size_t i = 0; i < sorted.size(); i++) {
		EXPECT_EQ(got[i].insn, sorted[i].insn) << i;
		EXPECT_EQ(got[i].fixup, sorted[i].fixup) << i;
		EXPECT_EQ(got[i].data, sorted[i].data) << i;
	}

	// Every instruction is found with its fix-up; nothing else is.
	for (const want &w : wants) {
		const struct exception_table_entry *e = search_extable(table, 7, w.insn);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(ex_fixup_addr(e), w.fixup);
		EXPECT_EQ(e->data, w.data);
		EXPECT_EQ(search_extable(table, 7, w.insn + 1), nullptr);
		EXPECT_EQ(search_extable(table, 7, w.insn - 1), nullptr);
	}
	EXPECT_EQ(search_extable(table, 0, wants[0].insn), nullptr);
	EXPECT_EQ(search_extable(table, 1, 0x00001000), &table[0]);
}

TEST(ExceptionTable, SwapRebasesDisplacements)
{
	struct exception_table_entry table[5];
	const want first = {0xc1000010, 0xc1000020, 1}, last = {0xc1000000, 0xc1000030, 2};
	set_entry(&table[0], first);
	set_entry(&table[4], last);

	swap_ex(&table[0], &table[4], sizeof(table[0]));
	EXPECT_EQ(ex_to_insn(&table[0]), last.insn);
	EXPECT_EQ(ex_fixup_addr(&table[0]), last.fixup);
	EXPECT_EQ(table[0].data, last.data);
	EXPECT_EQ(ex_to_insn(&table[4]), first.insn);
	EXPECT_EQ(ex_fixup_addr(&table[4]), first.fixup);
	EXPECT_EQ(table[4].data, first.data);

	// The comparisons see absolute addresses.
	EXPECT_EQ(cmp_ex_sort(&table[0], &table[4]), -1);
	EXPECT_EQ(cmp_ex_sort(&table[4], &table[0]), 1);
	EXPECT_EQ(cmp_ex_sort(&table[4], &table[4]), 0);
	unsigned long key = 0xc1000010;
	EXPECT_EQ(cmp_ex_search(&key, &table[4]), 0);
	EXPECT_EQ(cmp_ex_search(&key, &table[0]), 1);
	key = 0;
	EXPECT_EQ(cmp_ex_search(&key, &table[0]), -1);
}

class TrimInit : public ::testing::Test {
protected:
	struct exception_table_entry table[6];
	struct module mod = {};
	// Module memory: core text, init text, init data; addresses only.
	const unsigned long core = 0x10000, init_text = 0x20000, init_data = 0x30000;

	void SetUp() override
	{
		mod.mem[MOD_TEXT] = {reinterpret_cast<void *>(core), 0x1000};
		mod.mem[MOD_INIT_TEXT] = {reinterpret_cast<void *>(init_text), 0x1000};
		mod.mem[MOD_INIT_DATA] = {reinterpret_cast<void *>(init_data), 0x100};
		mod.extable = table;
	}
	void fill(std::initializer_list<unsigned long> insns)
	{
		size_t i = 0;
		for (unsigned long insn : insns) {
			set_entry(&table[i], {insn, core + 0x800, 1});
			i++;
		}
		mod.num_exentries = i;
	}
};

TEST_F(TrimInit, TableWhollyInInitTextBecomesEmpty)
{
	fill({init_text, init_text + 4, init_text + 0xfff});
	trim_init_extable(&mod);
	EXPECT_EQ(mod.num_exentries, 0u);
}

TEST_F(TrimInit, DropsInitEntriesAtBothEnds)
{
	// Sorted: init entries lie before and after the core ones.
	fill({0x0f000, core, core + 0xffc, init_text, init_data + 0xff, init_data + 0x100});
	// 0x0f000 is not module memory, init_data + 0x100 is past the region.
	trim_init_extable(&mod);
	EXPECT_EQ(mod.num_exentries, 6u);

	fill({init_text + 8, core, core + 0xffc, init_text + 0x10, init_data});
	trim_init_extable(&mod);
	ASSERT_EQ(mod.num_exentries, 2u);
	EXPECT_EQ(mod.extable, &table[1]);
	EXPECT_EQ(ex_to_insn(&mod.extable[0]), core);
	EXPECT_EQ(ex_to_insn(&mod.extable[1]), core + 0xffc);
	// The remaining entries still resolve.
	EXPECT_EQ(ex_fixup_addr(search_extable(mod.extable, mod.num_exentries, core + 0xffc)), core + 0x800);
}

TEST_F(TrimInit, EmptyRegionsMatchNothing)
{
	mod.mem[MOD_INIT_TEXT] = {};
	mod.mem[MOD_INIT_DATA] = {};
	fill({0, init_text});
	trim_init_extable(&mod);
	EXPECT_EQ(mod.num_exentries, 2u);
}

// Reads a word where a fault may happen; the fix-up returns -EFAULT.
noinline int probe_read(const volatile unsigned long *addr, unsigned long *val)
{
	int err;
	unsigned long v;
	asm volatile("1:\tmovl (%2), %1\n"
		     "\txorl %0, %0\n"
		     "2:\n"
		     ".pushsection .text.fixup_probe,\"ax\"\n"
		     "3:\tmovl %3, %0\n"
		     "\txorl %1, %1\n"
		     "\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : "=&r"(err), "=&r"(v)
		     : "r"(addr), "i"(-EFAULT)
		     : "memory");
	*val = v;
	return err;
}

// Two more listed instructions, emitted in falling address order, so that
// this program's table starts out unsorted.
noinline void listed_out_of_order()
{
	asm volatile("4:\tnop\n5:\tnop\n" _ASM_EXTABLE(5b, 5b) _ASM_EXTABLE(4b, 4b));
}

TEST(ExceptionTable, StartUpSortRunsOnlyWhenNeeded)
{
	listed_out_of_order();
	const size_t n = __stop___ex_table - __start___ex_table;
	ASSERT_GE(n, 3u);

	// A table the build sorted is left alone, silently.
	host::printk_clear();
	extable_unsorted = 0;
	const std::vector<want> before = table_contents(__start___ex_table, n);
	sort_main_extable();
	EXPECT_EQ(std::string(host::printk_log()), "");
	const std::vector<want> unchanged = table_contents(__start___ex_table, n);
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(unchanged[i].insn, before[i].insn);

	extable_unsorted = 1;
	sort_main_extable();
	EXPECT_EQ(std::string(host::printk_log()), KERN_NOTICE "Sorting __ex_table...\n");
	EXPECT_EQ(extable_unsorted, 0);
	for (size_t i = 1; i < n; i++)
		EXPECT_LT(ex_to_insn(&__start___ex_table[i - 1]), ex_to_insn(&__start___ex_table[i]));
	// Sorting again is not needed.
	host::printk_clear();
	sort_main_extable();
	EXPECT_EQ(std::string(host::printk_log()), "");
}

TEST(ExceptionTable, FaultResumesAtFixup)
{
	test_faults::fixup_scope scope;
	test_faults::guarded_page mem;
	auto *words = reinterpret_cast<unsigned long *>(mem.base);
	words[0] = 0x12345678;

	unsigned long v = 1;
	EXPECT_EQ(probe_read(words, &v), 0);
	EXPECT_EQ(v, 0x12345678UL);
	EXPECT_EQ(probe_read(reinterpret_cast<unsigned long *>(mem.end()), &v), -EFAULT);
	EXPECT_EQ(v, 0UL);
}

} // namespace
