// The kernel's copy of the boot-parameter block and of the command line.
#include <kavro/string.h>
#include <x86/setup.h>

// Both are filled by the 32-bit entry before the BSS is used, and must not
// be cleared with it: keep them in initialised data.
__section(".data") struct boot_params boot_params;
extern "C" {
__section(".data") char boot_command_line[COMMAND_LINE_SIZE];
}

namespace {
struct boot_params_range {
	u16 start, len;
};
// The fields the boot protocol defines as set by the loader.
constexpr boot_params_range preserved[] = {
	{0x000, 64}, {0x040, 20}, {0x058, 8},   {0x060, 16},  {0x080, 16},
	{0x090, 16}, {0x0a0, 16}, {0x0b0, 16},  {0x1c0, 32},  {0x1e0, 4},
	{0x1e4, 4},  {0x1e8, 1},  {0x1e9, 1},   {0x1ea, 1},   {0x290, 64},
	{0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};
} // namespace

// A loader that leaves the sentinel byte set did not clear the block before
// filling it: keep only the fields a loader may set and zero the rest.
void sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;
	static struct boot_params scratch;
	memset(&scratch, 0, sizeof(scratch));
	const u8 *src = reinterpret_cast<const u8 *>(bp);
	u8 *dst = reinterpret_cast<u8 *>(&scratch);
	for (const auto &r : preserved)
		memcpy(dst + r.start, src + r.start, r.len);
	memcpy(bp, &scratch, sizeof(scratch));
}
