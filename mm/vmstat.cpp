// VM statistics: zone and node counters and event counts.
#include <kavro/mmzone.h>

namespace {
atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_t vm_events[NR_VM_EVENT_ITEMS];
} // namespace

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	atomic_add(static_cast<int>(delta), &zone->vm_stat[item]);
	atomic_add(static_cast<int>(delta), &vm_zone_stat[item]);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	__mod_zone_page_state(zone, item, delta);
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	atomic_add(static_cast<int>(delta), &pgdat->vm_stat[item]);
	atomic_add(static_cast<int>(delta), &vm_node_stat[item]);
}

unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	const int v = atomic_read(&zone->vm_stat[item]);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

unsigned long global_zone_page_state(enum zone_stat_item item)
{
	const int v = atomic_read(&vm_zone_stat[item]);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

unsigned long global_node_page_state(enum node_stat_item item)
{
	const int v = atomic_read(&vm_node_stat[item]);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

void count_vm_events(enum vm_event_item item, long delta) { atomic_add(static_cast<int>(delta), &vm_events[item]); }
unsigned long vm_event_count(enum vm_event_item item) { return static_cast<unsigned long>(atomic_read(&vm_events[item])); }
