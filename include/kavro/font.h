// The console fonts built into the kernel: IBM PC code page 437, one byte
// per glyph row, most significant bit leftmost.
#pragma once

#include <kavro/types.h>

struct console_font {
	int idx;
	const char *name;
	unsigned int width, height;
	unsigned int charcount;
	const void *data;
	int pref; // preference among fonts that fit equally well
};

enum { VGA8x8_IDX = 0, VGA8x16_IDX = 1 };

extern const unsigned char fontdata_8x8[256 * 8];
extern const unsigned char fontdata_8x16[256 * 16];
extern const struct console_font font_vga_8x8;
extern const struct console_font font_vga_8x16;

// The built-in font with exactly this name, or null.
const struct console_font *find_font(const char *name);
// The font that suits an xres x yres screen best; font_w and font_h, when
// given, are bitmaps of the widths and heights the screen can show (bit
// n - 1 for size n).
const struct console_font *get_default_font(int xres, int yres, const unsigned long *font_w,
					    const unsigned long *font_h);
