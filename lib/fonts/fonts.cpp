// The table of built-in console fonts and the choice of a default one.
#include <kavro/compiler.h>
#include <kavro/font.h>
#include <kavro/string.h>

constinit const struct console_font font_vga_8x8 = {VGA8x8_IDX, "VGA8x8", 8, 8, 256, fontdata_8x8, 0};
constinit const struct console_font font_vga_8x16 = {VGA8x16_IDX, "VGA8x16", 8, 16, 256, fontdata_8x16, 0};

namespace {

constinit const struct console_font *const fonts[] = {&font_vga_8x8, &font_vga_8x16};

bool size_allowed(const unsigned long *bitmap, unsigned int n)
{
	constexpr unsigned int bits = 8 * sizeof(unsigned long);

	return !bitmap || (bitmap[(n - 1) / bits] >> ((n - 1) % bits)) & 1;
}

} // namespace

const struct console_font *find_font(const char *name)
{
	for (const struct console_font *f : fonts)
		if (!strcmp(f->name, name))
			return f;
	return nullptr;
}

const struct console_font *get_default_font(int xres, int yres, const unsigned long *font_w,
					    const unsigned long *font_h)
{
	const struct console_font *g = nullptr;
	// 64-bit scores: resolutions come from the boot loader and firmware,
	// and their product must not overflow.
	s64 cc = -10000;

	for (const struct console_font *f : fonts) {
		s64 c = f->pref;

		// Small glyphs for low screens, large ones for the rest.
		if ((yres < 400) == (f->height <= 8))
			c += 1000;
		// Too many characters on the screen is hard to read.
		s64 r = static_cast<s64>(xres / static_cast<int>(f->width)) *
			(yres / static_cast<int>(f->height));
		if (r > 20999)
			c += 20 - r / 1000;
		if (size_allowed(font_w, f->width) && size_allowed(font_h, f->height))
			c += 1000;
		if (c > cc) {
			cc = c;
			g = f;
		}
	}
	// Screens so large that every score fell below the start still get a
	// font: callers use the result without checking.
	return g ? g : fonts[0];
}
