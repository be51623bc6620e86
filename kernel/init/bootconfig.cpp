// The boot-configuration trailer at the end of the initial RAM disk: the
// data, its 32-bit little-endian size and checksum, and "#BOOTCONFIG\n",
// possibly followed by up to 3 padding bytes. Boot configuration is not
// interpreted here; a valid trailer is only cut off, so that the unpacker
// never sees it.
#include <kavro/init.h>
#include <kavro/initrd.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/unaligned.h>

#include "init_steps.h"

namespace {
constexpr char BOOTCONFIG_MAGIC[] = "#BOOTCONFIG\n";
constexpr unsigned long BOOTCONFIG_MAGIC_LEN = sizeof(BOOTCONFIG_MAGIC) - 1;
constexpr unsigned long BOOTCONFIG_SIZE_MAX = 32767;
constexpr unsigned long BOOTCONFIG_MIN_RAMDISK = 20;
} // namespace

unsigned long initrd_strip_bootconfig(const void *start, unsigned long size)
{
	const auto *data = static_cast<const unsigned char *>(start);
	if (!data || size < BOOTCONFIG_MIN_RAMDISK)
		return size;
	// The magic ends 0 to 3 bytes before the end.
	unsigned long magic_at = 0;
	bool found = false;
	for (unsigned long pad = 0; pad <= 3 && !found; pad++) {
		if (size < BOOTCONFIG_MAGIC_LEN + pad)
			break;
		magic_at = size - pad - BOOTCONFIG_MAGIC_LEN;
		found = !memcmp(data + magic_at, BOOTCONFIG_MAGIC, BOOTCONFIG_MAGIC_LEN);
	}
	if (!found || magic_at < 8)
		return size;
	const unsigned long block = magic_at - 8;
	const u32 bc_size = get_unaligned_le32(data + block);
	const u32 bc_csum = get_unaligned_le32(data + block + 4);
	if (bc_size > BOOTCONFIG_SIZE_MAX) {
		pr_err("bootconfig size %u is greater than max size %d\n", bc_size, static_cast<int>(BOOTCONFIG_SIZE_MAX));
		return size;
	}
	if (bc_size > block) {
		pr_err("bootconfig size %u is greater than initrd size %lu\n", bc_size, block);
		return size;
	}
	const unsigned long bc_start = block - bc_size;
	u32 sum = 0;
	for (unsigned long i = 0; i < bc_size; i++)
		sum += data[bc_start + i];
	if (sum != bc_csum) {
		pr_err("bootconfig checksum failed\n");
		return size;
	}
	return bc_start;
}

void setup_boot_config(void)
{
	if (!initrd_start || initrd_end <= initrd_start)
		return;
	initrd_end = initrd_start +
		     initrd_strip_bootconfig(reinterpret_cast<const void *>(initrd_start), initrd_end - initrd_start);
}
