// The bug table: what a UD2 trap in kernel code means.
//
// Every WARN and BUG site leaves an 8-byte record in the section
// __bug_table: the address of its UD2 and its flags. The invalid-opcode
// handler asks report_bug about the trapping address; a warning is reported
// and execution goes on after the UD2, a fatal check ends the task.
// Loaded modules add their own tables to the list bug_table_modules.
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/elf.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/string.h>

LIST_HEAD(bug_table_modules);

namespace {
struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &bug_table_modules, bug_list) {
		struct bug_entry *bug = mod->bug_table;
		for (unsigned i = 0; i < mod->num_bugs; i++, bug++)
			if (bugaddr == bug->bug_addr)
				return bug;
	}
	return nullptr;
}

void clear_once_table(struct bug_entry *start, struct bug_entry *end)
{
	for (struct bug_entry *bug = start; bug < end; bug++)
		bug->flags &= ~BUGFLAG_DONE;
}

enum bug_trap_type __report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;
	struct bug_entry *bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	const char *file;
	unsigned int line;
	bug_get_file_line(bug, &file, &line);

	const bool warning = bug->flags & BUGFLAG_WARNING;
	if (warning && (bug->flags & BUGFLAG_ONCE)) {
		// A plain store: two processors racing here may both report.
		if (bug->flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		bug->flags |= BUGFLAG_DONE;
	}

	if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
		printk(KERN_DEFAULT CUT_HERE);

	if (warning) {
		__warn(file, line, reinterpret_cast<void *>(bugaddr), BUG_GET_TAINT(bug), regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", reinterpret_cast<void *>(bugaddr));
	return BUG_TRAP_TYPE_BUG;
}
} // namespace

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bugaddr == bug->bug_addr)
			return bug;
	return module_find_bug(bugaddr);
}

// Bug records carry no file and line in this kernel.
void bug_get_file_line(const struct bug_entry *bug, const char **file, unsigned int *line)
{
	*file = nullptr;
	*line = 0;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	// The trap may come from a region where RCU does not watch this
	// processor (idle, early entry): make it watch for the report.
	struct context_tracking *ct = this_cpu_context_tracking();
	const bool rcu_idle = !(__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING);

	if (rcu_idle)
		__atomic_fetch_add(&ct->state, CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
	enum bug_trap_type ret = __report_bug(bugaddr, regs);
	if (rcu_idle)
		__atomic_fetch_add(&ct->state, CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
	return ret;
}

void generic_bug_clear_once()
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &bug_table_modules, bug_list)
		clear_once_table(mod->bug_table, mod->bug_table + mod->num_bugs);
	clear_once_table(__start___bug_table, __stop___bug_table);
}

void module_bug_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod)
{
	mod->bug_table = nullptr;
	mod->num_bugs = 0;

	if (hdr->e_shstrndx < hdr->e_shnum) {
		const Elf32_Shdr *strsec = &sechdrs[hdr->e_shstrndx];
		const char *secstrings = reinterpret_cast<const char *>(hdr) + strsec->sh_offset;
		static const char name[] = "__bug_table";

		for (unsigned i = 1; i < hdr->e_shnum; i++) {
			// A name must lie whole inside the string table.
			if (sechdrs[i].sh_name >= strsec->sh_size ||
			    strsec->sh_size - sechdrs[i].sh_name < sizeof(name))
				continue;
			if (strcmp(secstrings + sechdrs[i].sh_name, name))
				continue;
			mod->bug_table = reinterpret_cast<struct bug_entry *>(sechdrs[i].sh_addr);
			mod->num_bugs = sechdrs[i].sh_size / sizeof(struct bug_entry);
		}
	}

	// Insertion and removal are serialised by the module loader.
	list_add_rcu(&mod->bug_list, &bug_table_modules);
}

void module_bug_cleanup(struct module *mod)
{
	list_del_rcu(&mod->bug_list);
}
