// The first chunk's layout: the unit holds the static per-CPU data, the
// reserved space and at least 20 KiB of dynamic space, in whole pages and
// never less than 32 KiB. The dynamic space takes whatever the rounding
// adds, so the static data may be of any size.
#include <kavro/errno.h>
#include <kavro/percpu_layout.h>
#include <kavro/string.h>

namespace {
constexpr size_t page_align(size_t v) { return (v + PCPU_PAGE_SIZE - 1) & ~(PCPU_PAGE_SIZE - 1); }
constexpr size_t bits_to_bytes(size_t bits) { return (bits + 31) / 32 * sizeof(u32); }
// Far below any overflow of the sums on a 32-bit machine.
constexpr size_t PCPU_MAX_PART = 256UL << 20;
} // namespace

int pcpu_build_alloc_info(size_t static_size, size_t reserved_size, size_t dyn_size, size_t atom_size,
			  unsigned long possible_mask, unsigned int nr_ids, struct pcpu_alloc_info *ai)
{
	if (!atom_size || (atom_size & (atom_size - 1)) || atom_size % PCPU_PAGE_SIZE)
		return -EINVAL;
	if (static_size > PCPU_MAX_PART || reserved_size > PCPU_MAX_PART || dyn_size > PCPU_MAX_PART)
		return -EINVAL;
	const size_t size_sum =
		page_align(static_size + reserved_size + (dyn_size > PCPU_MIN_DYN_SIZE ? dyn_size : PCPU_MIN_DYN_SIZE));
	const size_t unit = size_sum > PCPU_MIN_UNIT_SIZE ? size_sum : PCPU_MIN_UNIT_SIZE;
	if (unit > PCPU_MAX_PART / NR_CPUS)
		return -EINVAL;

	memset(ai, 0, sizeof(*ai));
	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = size_sum - static_size - reserved_size;
	ai->unit_size = unit;
	ai->atom_size = atom_size;
	ai->alloc_size = (unit + atom_size - 1) & ~(atom_size - 1);
	ai->nr_groups = 1;
	struct pcpu_group_info *gi = &ai->groups[0];
	gi->nr_units = NR_CPUS;
	gi->base_offset = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		gi->cpu_map[cpu] = cpu < nr_ids && (possible_mask >> cpu & 1) ? cpu : PCPU_UNIT_NO_CPU;
	return 0;
}

void pcpu_first_chunk_geometry(const struct pcpu_alloc_info *ai, struct pcpu_first_chunk_geometry *g)
{
	const size_t start = ((ai->static_size + PCPU_MIN_ALLOC_SIZE - 1) & ~(PCPU_MIN_ALLOC_SIZE - 1)) +
			     ai->reserved_size;
	const size_t end = ai->static_size + ai->reserved_size + ai->dyn_size;
	const size_t region = page_align(end);
	g->start_offset = start;
	g->end_offset = region - end;
	g->nr_pages = static_cast<unsigned int>(region / PCPU_PAGE_SIZE);
	g->nr_bits = static_cast<unsigned int>(region / PCPU_MIN_ALLOC_SIZE);
	g->alloc_map_bytes = bits_to_bytes(g->nr_bits);
	g->bound_map_bytes = bits_to_bytes(g->nr_bits + 1);
}

const char *pcpu_check_alloc_info(const struct pcpu_alloc_info *ai, unsigned long static_start,
				  unsigned long possible_mask, unsigned int nr_ids)
{
	if (ai->nr_groups <= 0)
		return "no unit group";
	if (ai->nr_groups > 1)
		return "more unit groups than the layout holds";
	if (!ai->static_size)
		return "empty static area";
	if (static_start % PCPU_PAGE_SIZE)
		return "static area not page-aligned";
	if (ai->reserved_size % PCPU_MIN_ALLOC_SIZE)
		return "reserved size not aligned";
	if (ai->unit_size % PCPU_PAGE_SIZE)
		return "unit size not page-aligned";
	if (ai->unit_size < PCPU_MIN_UNIT_SIZE)
		return "unit size below the minimum";
	if (ai->unit_size < ai->static_size + ai->reserved_size + ai->dyn_size)
		return "unit smaller than its parts";
	if (ai->dyn_size < PCPU_MIN_DYN_SIZE)
		return "dynamic size below the minimum";
	unsigned int seen[NR_CPUS] = {};
	for (int g = 0; g < ai->nr_groups; g++) {
		const struct pcpu_group_info *gi = &ai->groups[g];
		if (gi->nr_units > NR_CPUS)
			return "too many units";
		for (unsigned int u = 0; u < gi->nr_units; u++) {
			const unsigned int cpu = gi->cpu_map[u];
			if (cpu == PCPU_UNIT_NO_CPU)
				continue;
			if (cpu >= nr_ids)
				return "unit for a CPU beyond nr_cpu_ids";
			if (seen[cpu]++)
				return "CPU in more than one unit";
		}
	}
	for (unsigned int cpu = 0; cpu < NR_CPUS && cpu < nr_ids; cpu++)
		if ((possible_mask >> cpu & 1) && !seen[cpu])
			return "possible CPU without a unit";
	return nullptr;
}
