// The boot-configuration trailer at the end of the RAM disk: a valid one is
// cut off (with up to 3 padding bytes after the magic), a damaged one leaves
// the RAM disk as it is.
#include <kavro/initrd.h>
#include <kavro/ktest.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

struct trailer_case {
	int line;
	unsigned long archive;  // bytes before the configuration data
	unsigned long data;     // configuration bytes
	long size_field;        // -1: the data's size
	long csum_adjust;       // added to the right checksum
	unsigned int padding;   // bytes after the magic
	bool magic;             // the magic is written
	unsigned long expected; // the size the RAM disk keeps (-1UL: unchanged)
};

} // namespace

KTEST(initramfs, bootconfig_trailer_is_cut)
{
	static const struct trailer_case cases[] = {
		{__LINE__, 100, 40, -1, 0, 0, true, 100},
		{__LINE__, 100, 40, -1, 0, 3, true, 100},
		{__LINE__, 0, 8, -1, 0, 1, true, 0},
		{__LINE__, 100, 0, -1, 0, 2, true, 100},
		{__LINE__, 100, 40, -1, 0, 4, true, -1UL},     // the magic is too far from the end
		{__LINE__, 100, 40, -1, 1, 0, true, -1UL},     // bad checksum
		{__LINE__, 100, 40, 32768, 0, 0, true, -1UL},  // above the largest size
		{__LINE__, 10, 40, 60, 0, 0, true, -1UL},      // larger than the room before it
		{__LINE__, 100, 40, -1, 0, 0, false, -1UL},    // no trailer at all
	};
	for (const struct trailer_case &c : cases) {
		const unsigned long total = c.archive + c.data + 8 + 12 + c.padding;
		auto *buf = static_cast<unsigned char *>(kzalloc(total, GFP_KERNEL));
		if (!buf)
			return;
		u32 sum = 0;
		for (unsigned long i = 0; i < c.data; i++) {
			buf[c.archive + i] = static_cast<unsigned char>(i * 7 + 1);
			sum += buf[c.archive + i];
		}
		const u32 size = c.size_field >= 0 ? static_cast<u32>(c.size_field) : static_cast<u32>(c.data);
		const u32 csum = sum + static_cast<u32>(c.csum_adjust);
		memcpy(buf + c.archive + c.data, &size, 4);
		memcpy(buf + c.archive + c.data + 4, &csum, 4);
		if (c.magic)
			memcpy(buf + c.archive + c.data + 8, "#BOOTCONFIG\n", 12);
		const unsigned long want = c.expected == -1UL ? total : c.expected;
		const unsigned long got = initrd_strip_bootconfig(buf, total);
		if (got != want)
			ktest_fail(__kt, __FILE__, c.line, "kept %lu bytes of %lu, expected %lu", got, total, want);
		kfree(buf);
	}
	// Too small to hold a trailer.
	static const char tiny[] = "#BOOTCONFIG\n";
	KEXPECT_EQ(initrd_strip_bootconfig(tiny, 12), 12ul);
}
