// The text of the VM counters: /proc/vmstat, one "name value" line per
// counter from a snapshot taken when the walk starts, and the
// fragmentation tables of the debugfs directory "extfrag".
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/mmzone.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/vmstat.h>

namespace {
// Reading the file through one snapshot keeps its lines consistent with
// one another, however the counters move while it is read.
void *vmstat_start(struct seq_file *m, s64 *pos)
{
	if (*pos < 0 || *pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	auto *v = static_cast<unsigned long *>(kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL));
	m->private_data = v;
	if (!v)
		return ERR_PTR<void>(-ENOMEM);
	for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_zone_page_state(static_cast<enum zone_stat_item>(i));
	for (unsigned int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		v[VMSTAT_NODE_BASE + i] = global_node_page_state(static_cast<enum node_stat_item>(i));
	unsigned long *computed = v + VMSTAT_COMPUTED_BASE;
	global_dirty_limits(&computed[1], &computed[0]);
	computed[2] = memmap_pages();
	computed[3] = memmap_boot_pages();
	unsigned long *events = v + VMSTAT_EVENT_BASE;
	all_vm_events(events);
	// Paged in and out are counted in 512-byte sectors and shown in KiB.
	events[PGPGIN] /= 2;
	events[PGPGOUT] /= 2;
	return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *arg, s64 *pos)
{
	(*pos)++;
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	return static_cast<unsigned long *>(m->private_data) + *pos;
}

int vmstat_show(struct seq_file *m, void *arg)
{
	const unsigned long *l = static_cast<const unsigned long *>(arg);
	const unsigned long off = static_cast<unsigned long>(l - static_cast<const unsigned long *>(m->private_data));
	__seq_puts(m, vmstat_text[off]);
	seq_put_decimal_ull(m, " ", *l);
	seq_putc(m, '\n');
	// Still shown for the readers that look for it; nothing is unstable.
	if (off == NR_VMSTAT_ITEMS - 1)
		__seq_puts(m, "nr_unstable 0\n");
	return 0;
}

void vmstat_stop(struct seq_file *m, void *arg)
{
	kfree(m->private_data);
	m->private_data = nullptr;
}

// The fragmentation tables walk the nodes; there is one.
void *frag_start(struct seq_file *m, s64 *pos)
{
	return *pos == 0 ? NODE_DATA(0) : nullptr;
}

void *frag_next(struct seq_file *m, void *arg, s64 *pos)
{
	(*pos)++;
	return nullptr;
}

void frag_stop(struct seq_file *m, void *arg) {}

// One line per populated zone of the node, printed under the zone lock so
// that the free counts of all orders belong together.
void walk_zones_in_node(struct seq_file *m, struct pglist_data *pgdat,
			void (*print)(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone))
{
	for (unsigned int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!populated_zone(zone))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		print(m, pgdat, zone);
		spin_unlock_irqrestore(&zone->lock, flags);
	}
}

void unusable_show_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
{
	seq_printf(m, "Node %d, zone %8s ", 0, zone->name);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		struct contig_page_info info;
		fill_contig_page_info(zone, order, &info);
		const int index = unusable_free_index(order, &info);
		seq_printf(m, "%d.%03d ", index / 1000, index % 1000);
	}
	seq_putc(m, '\n');
}

void extfrag_show_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
{
	seq_printf(m, "Node %d, zone %8s ", 0, zone->name);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		struct contig_page_info info;
		fill_contig_page_info(zone, order, &info);
		const int index = __fragmentation_index(order, &info);
		// A single block a little smaller than the order gives an index
		// between -1000 and 0, whose thousandths would print with a
		// sign of their own.
		if (index < 0 && index > -1000)
			seq_printf(m, "-0.%03d ", -index);
		else
			seq_printf(m, "%2d.%03d ", index / 1000, index % 1000);
	}
	seq_putc(m, '\n');
}

int unusable_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, static_cast<struct pglist_data *>(arg), unusable_show_print);
	return 0;
}

int extfrag_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, static_cast<struct pglist_data *>(arg), extfrag_show_print);
	return 0;
}
} // namespace

const struct seq_file_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};
const struct seq_file_operations unusable_sops = {frag_start, frag_stop, frag_next, unusable_show};
const struct seq_file_operations extfrag_sops = {frag_start, frag_stop, frag_next, extfrag_show};
