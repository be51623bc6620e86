// The VM counters on the processor: the text of /proc/vmstat, the
// fragmentation tables, the event counts and the forced refresh.
#include <kavro/debugfs.h>
#include <kavro/file.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/vmstat.h>

#include "proc_files.h"
#include "user_pages.h"

namespace {
constexpr u32 TEXT_SIZE = 16384;

// Reads a sequence file from record pos on, as a read of the whole file
// would; the result of start when it gave no record.
long read_seq(struct ktest *__kt, struct seq_file *m, const struct seq_file_operations *op, s64 pos)
{
	m->count = 0;
	m->op = op;
	void *v = op->start(m, &pos);
	const long err = IS_ERR(v) ? PTR_ERR(v) : 0;
	while (v && !IS_ERR(v) && m->count < m->size) {
		KEXPECT_EQ(op->show(m, v), 0);
		v = op->next(m, v, &pos);
	}
	op->stop(m, v);
	if (m->count < m->size)
		m->buf[m->count] = '\0';
	return err;
}

const char *captured_text()
{
	const unsigned n = ktest_log::captured_len;
	ktest_log::captured[n < sizeof(ktest_log::captured) ? n : sizeof(ktest_log::captured) - 1] = '\0';
	return ktest_log::captured;
}
} // namespace

KTEST(vmstat, proc_vmstat_prints_every_counter_in_order)
{
	struct seq_file m = {};
	m.buf = static_cast<char *>(kmalloc(TEXT_SIZE, GFP_KERNEL));
	m.size = TEXT_SIZE - 1;
	KEXPECT_TRUE(m.buf != nullptr);
	if (!m.buf)
		return;
	struct pglist_data *pgdat = NODE_DATA(0);
	mod_node_page_state(pgdat, NR_ISOLATED_ANON, 3);
	refresh_cpu_vm_stats(false);
	// Sectors paged in show as KiB.
	count_vm_events(PGPGIN, 10);

	KEXPECT_EQ(read_seq(__kt, &m, &vmstat_op, 0), 0L);
	KEXPECT_TRUE(m.count < m.size);
	KEXPECT_TRUE(m.private_data == nullptr); // the snapshot is gone
	// One line per counter, by its name, then the fixed last line.
	const char *line = m.buf;
	unsigned int lines = 0;
	bool in_order = true;
	for (; *line; lines++) {
		const char *end = strchr(line, '\n');
		if (!end)
			break;
		if (lines < NR_VMSTAT_ITEMS) {
			const size_t n = strlen(vmstat_text[lines]);
			in_order = in_order && !strncmp(line, vmstat_text[lines], n) && line[n] == ' ';
		}
		line = end + 1;
	}
	KEXPECT_TRUE(in_order);
	KEXPECT_EQ(lines, NR_VMSTAT_ITEMS + 1);
	KEXPECT_TRUE(!strncmp(m.buf, "nr_free_pages ", 14));
	const size_t len = strlen(m.buf);
	KEXPECT_TRUE(len > 14 && !strcmp(m.buf + len - 14, "nr_unstable 0\n"));
	KEXPECT_TRUE(strstr(m.buf, "\nnr_isolated_anon 3\n") != nullptr);
	char want[64];
	snprintf(want, sizeof(want), "\npgpgin %lu\n", vm_event_count(PGPGIN) / 2);
	KEXPECT_TRUE(strstr(m.buf, want) != nullptr);
	KEXPECT_TRUE(strstr(m.buf, "\nnr_dirty_threshold ") != nullptr);
	KEXPECT_TRUE(strstr(m.buf, "\ncompact_stall ") != nullptr);

	// A read that resumes at the last record still ends the file; one
	// beyond it finds nothing and takes no snapshot.
	KEXPECT_EQ(read_seq(__kt, &m, &vmstat_op, NR_VMSTAT_ITEMS - 1), 0L);
	KEXPECT_TRUE(!strncmp(m.buf, "direct_map_level3_splits ", 25));
	KEXPECT_TRUE(strstr(m.buf, "\nnr_unstable 0\n") != nullptr);
	KEXPECT_EQ(strchr(m.buf, '\n') - m.buf + 15L, static_cast<long>(strlen(m.buf)));
	KEXPECT_EQ(read_seq(__kt, &m, &vmstat_op, NR_VMSTAT_ITEMS), 0L);
	KEXPECT_EQ(m.count, 0U);

	mod_node_page_state(pgdat, NR_ISOLATED_ANON, -3);
	refresh_cpu_vm_stats(false);
	kfree(m.buf);
}

KTEST(vmstat, events_count_on_this_processor_and_sum_up)
{
	unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	all_vm_events(before);
	count_vm_event(PGFAULT);
	count_vm_events(PGMAJFAULT, 7);
	__count_vm_events(OOM_KILL, 2);
	all_vm_events(after);
	KEXPECT_EQ(after[PGFAULT] - before[PGFAULT], 1UL);
	KEXPECT_EQ(after[PGMAJFAULT] - before[PGMAJFAULT], 7UL);
	KEXPECT_EQ(after[OOM_KILL] - before[OOM_KILL], 2UL);
	KEXPECT_EQ(vm_event_count(PGMAJFAULT), after[PGMAJFAULT]);
	KEXPECT_EQ(after[PGSCAN_ANON], before[PGSCAN_ANON]);
	// The allocator counts what it hands out and takes back.
	const unsigned long allocs = vm_event_count(PGALLOC_NORMAL), frees = vm_event_count(PGFREE);
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	KEXPECT_TRUE(page != nullptr);
	if (page)
		__free_pages(page, 2);
	KEXPECT_TRUE(vm_event_count(PGALLOC_NORMAL) >= allocs + 4);
	KEXPECT_TRUE(vm_event_count(PGFREE) >= frees + 4);
}

KTEST(vmstat, fragmentation_tables_per_populated_zone)
{
	auto *pgdat = static_cast<struct pglist_data *>(kzalloc(sizeof(struct pglist_data), GFP_KERNEL));
	struct seq_file m = {};
	m.buf = static_cast<char *>(kmalloc(TEXT_SIZE, GFP_KERNEL));
	m.size = TEXT_SIZE - 1;
	KEXPECT_TRUE(pgdat != nullptr && m.buf != nullptr);
	if (!pgdat || !m.buf) {
		kfree(pgdat);
		kfree(m.buf);
		return;
	}
	// DMA: a single free page. Normal: 8 single pages and an order-5
	// block. HighMem is empty and has no line.
	struct zone *dma = &pgdat->node_zones[ZONE_DMA], *normal = &pgdat->node_zones[ZONE_NORMAL];
	dma->name = "DMA";
	dma->present_pages = 16;
	dma->free_area[0].nr_free = 1;
	normal->name = "Normal";
	normal->present_pages = 4096;
	normal->free_area[0].nr_free = 8;
	normal->free_area[5].nr_free = 1;
	pgdat->node_zones[ZONE_HIGHMEM].name = "HighMem";

	static const struct {
		const struct seq_file_operations *op;
		const char *text;
	} cases[] = {
		{&unusable_sops,
		 "Node 0, zone      DMA 0.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 \n"
		 "Node 0, zone   Normal 0.000 0.200 0.200 0.200 0.200 0.200 1.000 1.000 1.000 1.000 1.000 \n"},
		// A lone page against larger orders: below 0, shown with its sign.
		{&extfrag_sops,
		 "Node 0, zone      DMA -1.000 -0.500 -0.250 -0.125 -0.062 -0.031 -0.015 -0.007 -0.003 -0.001  0.000 \n"
		 "Node 0, zone   Normal -1.000 -1.000 -1.000 -1.000 -1.000 -1.000  0.820  0.855  0.872  0.881  0.885 \n"},
	};
	for (const auto &c : cases) {
		m.count = 0;
		KEXPECT_EQ(c.op->show(&m, pgdat), 0);
		m.buf[m.count] = '\0';
		KEXPECT_TRUE(!strcmp(m.buf, c.text));
		if (strcmp(m.buf, c.text))
			pr_err("got:\n%s", m.buf);
		// The walk has the one node as its only record.
		s64 pos = 0;
		KEXPECT_TRUE(c.op->start(&m, &pos) == NODE_DATA(0));
		KEXPECT_TRUE(c.op->next(&m, NODE_DATA(0), &pos) == nullptr);
		KEXPECT_EQ(pos, 1LL);
		KEXPECT_TRUE(c.op->start(&m, &pos) == nullptr);
	}
	// The real node: one line per populated zone.
	KEXPECT_EQ(read_seq(__kt, &m, &extfrag_sops, 0), 0L);
	unsigned int populated = 0, lines = 0;
	for_each_populated_zone(zone)
		populated++;
	for (const char *p = m.buf; (p = strchr(p, '\n')); p++)
		lines++;
	KEXPECT_EQ(lines, populated);
	KEXPECT_TRUE(!strncmp(m.buf, "Node 0, zone ", 13));
	kfree(pgdat);
	kfree(m.buf);
}

KTEST(vmstat, refresh_names_negative_counters_and_succeeds)
{
	struct pglist_data *pgdat = NODE_DATA(0);
	struct zone *zone = nullptr;
	for_each_populated_zone(z)
		if (!zone)
			zone = z;
	refresh_cpu_vm_stats(false);
	const long anon = global_node_page_state_raw(NR_INACTIVE_ANON), mlock = global_zone_page_state_raw(NR_MLOCK);
	// Changes still held in this processor's deltas: the refresh folds
	// them before it looks.
	__mod_node_page_state(pgdat, NR_INACTIVE_ANON, -5);
	mod_node_page_state(pgdat, NR_WRITEBACK, -5);
	mod_zone_page_state(zone, NR_MLOCK, -5);
	mod_zone_page_state(zone, NR_ZONE_WRITE_PENDING, -5);
	char input[] = "1\n";
	size_t len = 2;
	s64 pos = 0;
	ktest_log::capture_start();
	const int ret = vmstat_refresh(nullptr, 1, input, &len, &pos);
	ktest_log::capture_stop();
	KEXPECT_EQ(ret, 0);
	KEXPECT_EQ(pos, 2LL); // a write takes the whole input
	const char *log = captured_text();
	char want[64];
	snprintf(want, sizeof(want), "vmstat_refresh: nr_inactive_anon %ld\n", anon - 5);
	KEXPECT_TRUE(strstr(log, want) != nullptr);
	snprintf(want, sizeof(want), "vmstat_refresh: nr_mlock %ld\n", mlock - 5);
	KEXPECT_TRUE(strstr(log, want) != nullptr);
	// Counters that may run below zero for a while are not named.
	KEXPECT_TRUE(strstr(log, "nr_writeback") == nullptr);
	KEXPECT_TRUE(strstr(log, "nr_zone_write_pending") == nullptr);
	KEXPECT_EQ(global_node_page_state_raw(NR_INACTIVE_ANON), anon - 5);

	mod_node_page_state(pgdat, NR_INACTIVE_ANON, 5);
	mod_node_page_state(pgdat, NR_WRITEBACK, 5);
	mod_zone_page_state(zone, NR_MLOCK, 5);
	mod_zone_page_state(zone, NR_ZONE_WRITE_PENDING, 5);
	// A read gives nothing back.
	len = 16;
	pos = 0;
	KEXPECT_EQ(vmstat_refresh(nullptr, 0, input, &len, &pos), 0);
	KEXPECT_EQ(len, 0UL);
	KEXPECT_EQ(global_node_page_state_raw(NR_INACTIVE_ANON), anon);
	KEXPECT_EQ(global_zone_page_state_raw(NR_MLOCK), mlock);
}

// The fragmentation tables as debugfs files: found by path, read-only, and
// read through their file operations whole, in small pieces after a seek to
// the start, and not at all into memory outside user space.
KTEST(vmstat, extfrag_debugfs_files_read_through_their_operations)
{
	constexpr unsigned long UBUF = ktest_user::USER_BASE + 0x200000;
	constexpr u32 HALF = 2048;
	char *page = static_cast<char *>(ktest_user::map_user_page(UBUF));
	KEXPECT_TRUE(page != nullptr);
	if (!page)
		return;
	char __user *ubuf = reinterpret_cast<char __user *>(UBUF);
	struct dentry *dir = debugfs_lookup("extfrag", nullptr);
	KEXPECT_TRUE(dir != nullptr && S_ISDIR(dir->d_inode->i_mode));
	u32 populated = 0;
	for_each_populated_zone(zone)
		populated++;
	// "Node 0, zone %8s " and eleven orders of six or seven characters:
	// every line has one length, whatever the values.
	static const struct {
		const char *path;
		u32 line_len;
	} files[] = {{"extfrag/unusable_index", 22 + 11 * 6 + 1}, {"extfrag/extfrag_index", 22 + 11 * 7 + 1}};
	for (const auto &c : files) {
		struct dentry *e = dir ? debugfs_lookup(c.path + 8, dir) : nullptr;
		KEXPECT_TRUE(e != nullptr);
		if (!e)
			continue;
		KEXPECT_EQ(e->d_inode->i_mode, S_IFREG | 0444);
		KEXPECT_TRUE(e->d_parent == dir);
		dput(e);
		struct file *file = debugfs_test_open(c.path, O_RDONLY);
		KEXPECT_FALSE(IS_ERR(file));
		if (IS_ERR(file))
			continue;
		struct file &f = *file;
		const ssize_t whole = f.f_op->read(&f, ubuf, HALF, &f.f_pos);
		KEXPECT_EQ(whole, static_cast<ssize_t>(populated * c.line_len));
		KEXPECT_EQ(f.f_pos, static_cast<s64>(whole));
		KEXPECT_EQ(f.f_op->read(&f, ubuf, HALF, &f.f_pos), 0);

		KEXPECT_EQ(f.f_op->llseek(&f, 0, SEEK_SET), 0LL);
		ssize_t total = 0, n;
		while (total < static_cast<ssize_t>(HALF) - 7 && (n = f.f_op->read(&f, ubuf + HALF + total, 7, &f.f_pos)) > 0)
			total += n;
		KEXPECT_EQ(total, whole);
		// Both reads: a line per zone, the same zones in the same order.
		for (u32 i = 0; i < populated; i++) {
			const char *line = page + i * c.line_len;
			KEXPECT_EQ(strncmp(line, "Node 0, zone ", 13), 0);
			KEXPECT_EQ(line[c.line_len - 1], '\n');
			KEXPECT_EQ(strncmp(line, line + HALF, 22), 0);
			KEXPECT_EQ(line[HALF + c.line_len - 1], '\n');
		}

		s64 pos = 0;
		char kbuf[8];
		KEXPECT_EQ(f.f_op->read(&f, reinterpret_cast<char __user *>(kbuf), sizeof(kbuf), &pos), -EFAULT);
		KEXPECT_EQ(pos, 0LL);
		KEXPECT_EQ(f.f_op->llseek(&f, -1, SEEK_SET), static_cast<s64>(-EINVAL));
		fput(file);
	}
	dput(dir);
}
