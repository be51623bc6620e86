// The Movable zone: how much memory the kernelcore= and movablecore= boot
// parameters leave to the kernel, and where the zone therefore begins.
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mm_page.h>
#include <kavro/string.h>
#include <kavro/zone_movable.h>
#include <x86/page.h>

struct core_setting kernelcore_setting, movablecore_setting;
unsigned long zone_movable_pfn;
unsigned int movable_zone;

namespace {
constexpr unsigned long MAX_ORDER_NR_PAGES = 1024;
} // namespace

int parse_core_setting(const char *text, bool allow_mirror, struct core_setting *out)
{
	if (!text || !*text)
		return -EINVAL;
	if (allow_mirror && !strcmp(text, "mirror")) {
		*out = {0, 0, true};
		return 0;
	}
	char *end;
	const unsigned long long value = simple_strtoull(text, &end, 0);
	if (end == text)
		return -EINVAL;
	if (*end == '%') {
		if (end[1] || value > 100)
			return -EINVAL;
		*out = {0, static_cast<unsigned long>(value), false};
		return 0;
	}
	char *rest;
	const unsigned long long bytes = memparse(text, &rest);
	if (*rest)
		return -EINVAL;
	const unsigned long long pages = bytes >> PAGE_SHIFT;
	*out = {pages > ~0UL ? ~0UL : static_cast<unsigned long>(pages), 0, false};
	return 0;
}

unsigned long core_setting_pages(const struct core_setting *s, unsigned long total_pages)
{
	if (s->percent)
		return static_cast<unsigned long>(static_cast<u64>(total_pages) * s->percent / 100);
	return s->pages;
}

unsigned long movable_zone_start_pfn(const struct pfn_span *ranges, unsigned int nr, unsigned long usable_start,
				     unsigned long usable_end, unsigned long kernelcore_pages,
				     unsigned long movablecore_pages)
{
	unsigned long total = 0;
	for (unsigned int i = 0; i < nr; i++)
		total += ranges[i].end - ranges[i].start;
	unsigned long required = kernelcore_pages;
	if (movablecore_pages) {
		unsigned long movable = (movablecore_pages + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
		if (movable > total || movable < movablecore_pages)
			movable = total;
		if (total - movable > required)
			required = total - movable;
	}
	if (!required || required >= total)
		return 0;
	// The first frame above the required number of present pages.
	unsigned long pfn = 0, seen = 0;
	for (unsigned int i = 0; i < nr; i++) {
		const unsigned long size = ranges[i].end - ranges[i].start;
		if (seen + size >= required) {
			pfn = ranges[i].start + (required - seen);
			break;
		}
		seen += size;
	}
	if (pfn < usable_start)
		pfn = usable_start;
	pfn = (pfn + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
	return pfn < usable_end ? pfn : 0;
}

namespace {
int __init cmdline_parse_kernelcore(char *p) { return parse_core_setting(p, true, &kernelcore_setting); }
int __init cmdline_parse_movablecore(char *p) { return parse_core_setting(p, false, &movablecore_setting); }
} // namespace

early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);
