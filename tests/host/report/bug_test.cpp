// Warnings and fatal checks: the bug table, once-sites, cut lines, the
// fatal report, module tables and the RCU-watching bracket.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/elf.h>
#include <kavro/module.h>
#include <kavro/sprintf.h>
#include <x86/ptrace.h>
#include "host_layer.h"
#include "report_services.h"

namespace {

class BugTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::report::reset();
		host::printk_clear();
	}
	static std::string log() { return host::printk_log(); }
	static int count(const std::string &hay, const std::string &needle)
	{
		int n = 0;
		for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
			n++;
		return n;
	}
};

std::string pointer_text(const char *fmt, unsigned long addr)
{
	char buf[64];
	snprintf(buf, sizeof(buf), fmt, reinterpret_cast<void *>(addr));
	return buf;
}

noinline bool warn_on(bool cond) { return WARN_ON(cond); }
noinline bool warn_on_once(bool cond) { return WARN_ON_ONCE(cond); }
noinline bool warn_with_text(bool cond, int v) { return WARN(cond, "value %d is out of range\n", v); }

TEST_F(BugTable, WarnOnReportsAndGoesOn)
{
	EXPECT_FALSE(warn_on(false));
	EXPECT_EQ(host::warn_count(), 0);
	EXPECT_EQ(log(), "");

	EXPECT_TRUE(warn_on(true));
	EXPECT_EQ(host::warn_count(), 1);
	const auto &w = host::report::last_warn();
	EXPECT_EQ(w.file, nullptr);
	EXPECT_EQ(w.line, 0);
	EXPECT_EQ(w.taint, static_cast<unsigned>(TAINT_WARN));
	EXPECT_EQ(w.regs, nullptr);

	// The caller given to the report is the site's recorded address.
	const unsigned long site = reinterpret_cast<unsigned long>(w.caller);
	struct bug_entry *bug = find_bug(site);
	ASSERT_NE(bug, nullptr);
	EXPECT_EQ(bug->flags, 0x0901);

	// Cut line, banner, stack dump, end marker, in that order.
	const std::string text = log();
	const size_t cut = text.find(CUT_HERE);
	const size_t banner = text.find(KERN_WARNING "WARNING: CPU: 0 PID: 0 at " + pointer_text("%pS", site) + "\n");
	const size_t trace = text.find("Call Trace:");
	const size_t end = text.find(KERN_WARNING "---[ end trace 0000000000000000 ]---\n");
	ASSERT_NE(cut, std::string::npos) << text;
	ASSERT_NE(banner, std::string::npos) << text;
	ASSERT_NE(trace, std::string::npos) << text;
	ASSERT_NE(end, std::string::npos) << text;
	EXPECT_LT(cut, banner);
	EXPECT_LT(banner, trace);
	EXPECT_LT(trace, end);
	EXPECT_EQ(text.rfind(CUT_HERE, end), cut);
	// The warning taint is added.
	EXPECT_TRUE(get_taint() & (1UL << TAINT_WARN));
}

TEST_F(BugTable, OnceSiteFiresOnceUntilCleared)
{
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(warn_on_once(true));
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(count(log(), CUT_HERE), 1);

	struct bug_entry *bug = find_bug(reinterpret_cast<unsigned long>(host::report::last_warn().caller));
	ASSERT_NE(bug, nullptr);
	EXPECT_EQ(bug->flags, 0x0903 | BUGFLAG_DONE);

	generic_bug_clear_once();
	EXPECT_EQ(bug->flags, 0x0903);
	EXPECT_TRUE(warn_on_once(true));
	EXPECT_TRUE(warn_on_once(true));
	EXPECT_EQ(host::warn_count(), 2);
	EXPECT_FALSE(warn_on_once(false));
	EXPECT_EQ(host::warn_count(), 2);
}

TEST_F(BugTable, WarningWithTextPrintsOneCutLine)
{
	EXPECT_FALSE(warn_with_text(false, 1));
	EXPECT_EQ(log(), "");
	EXPECT_TRUE(warn_with_text(true, 7));
	const std::string text = log();
	EXPECT_EQ(count(text, CUT_HERE), 1) << text;
	const size_t msg = text.find("value 7 is out of range\n");
	ASSERT_NE(msg, std::string::npos);
	EXPECT_LT(text.find(CUT_HERE), msg);
	EXPECT_LT(msg, text.find("WARNING: CPU: 0"));

	struct bug_entry *bug = find_bug(reinterpret_cast<unsigned long>(host::report::last_warn().caller));
	ASSERT_NE(bug, nullptr);
	EXPECT_EQ(bug->flags, 0x0909);
	EXPECT_EQ(host::warn_count(), 1);
}

TEST_F(BugTable, FatalSiteReportsAndReturnsFatal)
{
	const unsigned long site = __BUG_SITE(0);
	EXPECT_EQ(report_bug(site, nullptr), BUG_TRAP_TYPE_BUG);
	EXPECT_EQ(log(), CUT_HERE KERN_CRIT "Kernel BUG at " + pointer_text("%pB", site) +
				 " [verbose debug info unavailable]\n");
	EXPECT_EQ(host::warn_count(), 0);
	EXPECT_EQ(get_taint(), 0UL);
}

TEST_F(BugTable, AddressWithoutEntryIsNoBug)
{
	const unsigned long site = __BUG_SITE(BUGFLAG_WARNING);
	EXPECT_EQ(report_bug(site + 1, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(report_bug(0, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(find_bug(site + 1), nullptr);
	EXPECT_EQ(log(), "");
	EXPECT_EQ(report_bug(site, nullptr), BUG_TRAP_TYPE_WARN);
}

TEST_F(BugTable, RegisterFrameGoesToTheReport)
{
	const unsigned long site = __BUG_SITE(BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN));
	struct pt_regs regs = {};
	regs.ip = site;
	EXPECT_EQ(report_bug(site, &regs), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(host::report::last_warn().regs, &regs);
	EXPECT_NE(log().find("EIP: " + pointer_text("%pS", site)), std::string::npos);
}

TEST_F(BugTable, ReportRunsWithRcuWatching)
{
	struct context_tracking *ct = this_cpu_context_tracking();

	// Watching already: the state is left alone.
	ct->state = CT_RCU_WATCHING;
	warn_on(true);
	EXPECT_TRUE(host::report::last_warn().rcu_watching);
	EXPECT_EQ(ct->state, CT_RCU_WATCHING);

	// Idle: watching during the report, idle again after it.
	ct->state = 2 * CT_RCU_WATCHING;
	warn_on(true);
	EXPECT_TRUE(host::report::last_warn().rcu_watching);
	EXPECT_EQ(ct->state, 4 * CT_RCU_WATCHING);
	EXPECT_FALSE(ct->state & CT_RCU_WATCHING);

	// Also for an address that is no trap site.
	EXPECT_EQ(report_bug(1, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(ct->state, 6 * CT_RCU_WATCHING);
}

TEST(BugTableDeathTest, FatalCheckStops)
{
	EXPECT_DEATH(BUG(), "kernel BUG at");
	volatile int x = 1;
	EXPECT_DEATH(BUG_ON(x == 1), "kernel BUG at");
	BUG_ON(x == 2);
}

// A module image: ELF header, section headers and section names. The bug
// table is given by its load address, as after the loader's relocation.
struct fake_module_image {
	Elf32_Ehdr hdr = {};
	std::vector<Elf32_Shdr> sechdrs;
	std::string names;

	fake_module_image(const std::vector<std::pair<std::string, std::pair<void *, unsigned>>> &sections)
	{
		names.push_back('\0');
		sechdrs.push_back({});
		for (const auto &s : sections) {
			Elf32_Shdr sh = {};
			sh.sh_name = names.size();
			names += s.first;
			names.push_back('\0');
			sh.sh_addr = reinterpret_cast<Elf32_Addr>(s.second.first);
			sh.sh_size = s.second.second;
			sechdrs.push_back(sh);
		}
		Elf32_Shdr strsec = {};
		strsec.sh_name = names.size();
		names += ".shstrtab";
		names.push_back('\0');
		sechdrs.push_back(strsec);
		hdr.e_shnum = sechdrs.size();
		hdr.e_shstrndx = sechdrs.size() - 1;
		// The string table's offset is counted from the ELF header.
		sechdrs.back().sh_offset = reinterpret_cast<const char *>(names.data()) -
					   reinterpret_cast<const char *>(&hdr);
		sechdrs.back().sh_size = names.size();
	}
};

TEST_F(BugTable, ModuleTablesAreSearchedUntilUnload)
{
	struct bug_entry table_a[2] = {{0x5000, 0x0901, 0}, {0x5010, 0x0903, 0}};
	struct bug_entry table_b[1] = {{0x6000, 0x0000, 0}};
	char other[16];
	fake_module_image image_a({{".text", {other, 16}}, {"__bug_table", {table_a, sizeof(table_a)}}});
	fake_module_image image_b({{"__bug_table", {table_b, sizeof(table_b)}}, {".data", {other, 16}}});
	struct module mod_a = {}, mod_b = {};

	module_bug_finalize(&image_a.hdr, image_a.sechdrs.data(), &mod_a);
	module_bug_finalize(&image_b.hdr, image_b.sechdrs.data(), &mod_b);
	EXPECT_EQ(mod_a.bug_table, table_a);
	EXPECT_EQ(mod_a.num_bugs, 2u);
	EXPECT_EQ(mod_b.bug_table, table_b);
	EXPECT_EQ(mod_b.num_bugs, 1u);
	// Newest first on the list.
	EXPECT_EQ(bug_table_modules.next, &mod_b.bug_list);

	EXPECT_EQ(find_bug(0x5010), &table_a[1]);
	EXPECT_EQ(find_bug(0x6000), &table_b[0]);
	EXPECT_EQ(find_bug(0x5008), nullptr);

	EXPECT_EQ(report_bug(0x5010, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(report_bug(0x5010, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(table_a[1].flags, 0x0907);
	EXPECT_EQ(report_bug(0x6000, nullptr), BUG_TRAP_TYPE_BUG);
	generic_bug_clear_once();
	EXPECT_EQ(table_a[1].flags, 0x0903);

	module_bug_cleanup(&mod_a);
	EXPECT_EQ(mod_a.bug_list.prev, LIST_POISON2);
	EXPECT_EQ(find_bug(0x5010), nullptr);
	EXPECT_EQ(find_bug(0x6000), &table_b[0]);
	module_bug_cleanup(&mod_b);
	EXPECT_EQ(find_bug(0x6000), nullptr);
	EXPECT_TRUE(list_empty(&bug_table_modules));
	EXPECT_EQ(host::warn_count(), 1);
}

TEST_F(BugTable, ModuleWithoutUsableTable)
{
	struct bug_entry table[1] = {{0x7000, 0x0901, 0}};
	char other[16];
	struct module mod = {};

	// No section of that name.
	fake_module_image plain({{".text", {other, 16}}, {"__bug_tablex", {table, sizeof(table)}}});
	mod.bug_table = table;
	mod.num_bugs = 9;
	module_bug_finalize(&plain.hdr, plain.sechdrs.data(), &mod);
	EXPECT_EQ(mod.bug_table, nullptr);
	EXPECT_EQ(mod.num_bugs, 0u);
	EXPECT_EQ(find_bug(0x7000), nullptr);
	module_bug_cleanup(&mod);

	// A broken header: the string-table index lies past the sections.
	fake_module_image broken({{"__bug_table", {table, sizeof(table)}}});
	broken.hdr.e_shstrndx = broken.hdr.e_shnum;
	module_bug_finalize(&broken.hdr, broken.sechdrs.data(), &mod);
	EXPECT_EQ(mod.bug_table, nullptr);
	module_bug_cleanup(&mod);

	// A name offset past the end of the string table.
	fake_module_image past({{"__bug_table", {table, sizeof(table)}}});
	past.sechdrs[1].sh_name = past.names.size() + 100;
	module_bug_finalize(&past.hdr, past.sechdrs.data(), &mod);
	EXPECT_EQ(mod.bug_table, nullptr);
	module_bug_cleanup(&mod);
	EXPECT_TRUE(list_empty(&bug_table_modules));
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(BugTable, FileAndLineAreNotRecorded)
{
	const char *file = "x";
	unsigned int line = 5;
	bug_get_file_line(find_bug(__BUG_SITE(BUGFLAG_WARNING)), &file, &line);
	EXPECT_EQ(file, nullptr);
	EXPECT_EQ(line, 0u);
}

} // namespace
