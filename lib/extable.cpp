// Exception tables: sorting, searching and trimming.
//
// The kernel's table lies between __start___ex_table and __stop___ex_table;
// each module has its own. Entries hold their addresses relative to
// themselves, so moving an entry means adjusting its displacements.
#include <kavro/extable.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/sort.h>

// The build does not sort the kernel's table yet: start-up must.
int extable_unsorted = 1;

int cmp_ex_sort(const void *a, const void *b)
{
	const unsigned long addr_a = ex_to_insn(static_cast<const struct exception_table_entry *>(a));
	const unsigned long addr_b = ex_to_insn(static_cast<const struct exception_table_entry *>(b));

	if (addr_a > addr_b)
		return 1;
	if (addr_a < addr_b)
		return -1;
	return 0;
}

// Exchanges two entries and rebases their displacements on the new places.
void swap_ex(void *a, void *b, int size)
{
	auto *x = static_cast<struct exception_table_entry *>(a);
	auto *y = static_cast<struct exception_table_entry *>(b);
	const struct exception_table_entry tmp = *x;
	const u32 delta = static_cast<u32>(reinterpret_cast<unsigned long>(b) - reinterpret_cast<unsigned long>(a));

	x->insn = static_cast<int>(static_cast<u32>(y->insn) + delta);
	y->insn = static_cast<int>(static_cast<u32>(tmp.insn) - delta);
	x->fixup = static_cast<int>(static_cast<u32>(y->fixup) + delta);
	y->fixup = static_cast<int>(static_cast<u32>(tmp.fixup) - delta);
	x->data = y->data;
	y->data = tmp.data;
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex_sort, swap_ex);
}

void sort_main_extable()
{
	if (extable_unsorted && +__stop___ex_table > +__start___ex_table) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
		extable_unsorted = 0;
	}
}

int cmp_ex_search(const void *key, const void *elt)
{
	const unsigned long k = *static_cast<const unsigned long *>(key);
	const unsigned long insn = ex_to_insn(static_cast<const struct exception_table_entry *>(elt));

	if (k > insn)
		return 1;
	if (k < insn)
		return -1;
	return 0;
}

// The table must be sorted.
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value)
{
	return static_cast<const struct exception_table_entry *>(
		bsearch(&value, base, num, sizeof(struct exception_table_entry), cmp_ex_search));
}

namespace {
bool within_module_init(unsigned long addr, const struct module *m)
{
	static constexpr int init_types[] = {MOD_INIT_TEXT, MOD_INIT_DATA, MOD_INIT_RODATA};

	for (int type : init_types) {
		const struct module_memory *mem = &m->mem[type];
		if (mem->size && addr - reinterpret_cast<unsigned long>(mem->base) < mem->size)
			return true;
	}
	return false;
}
} // namespace

// Drops the entries that point into the module's init memory, which is
// about to be freed. The table is sorted, so they gather at its ends.
void trim_init_extable(struct module *m)
{
	while (m->num_exentries && within_module_init(ex_to_insn(&m->extable[0]), m)) {
		m->extable++;
		m->num_exentries--;
	}
	while (m->num_exentries && within_module_init(ex_to_insn(&m->extable[m->num_exentries - 1]), m))
		m->num_exentries--;
}

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = search_kernel_exception_table(addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}
