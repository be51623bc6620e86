// The early consoles: parameter parsing, the VGA writer and registration.
#include <kavro/console.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/early_printk.h>

namespace {
char captured[512];
unsigned captured_len;

void capture_write(struct console *, const char *s, unsigned n)
{
	while (n-- && captured_len < sizeof(captured) - 1)
		captured[captured_len++] = *s++;
	captured[captured_len] = 0;
}
} // namespace

KTEST(early_console, serial_console_from_command_line)
{
	// The runner boots with earlyprintk=serial,ttyS0,115200.
	KEXPECT_EQ(early_console, &early_serial_console);
	KEXPECT_STREQ(early_serial_console.name, "earlyser");
	KEXPECT_EQ(early_serial.base, 0x3f8UL);
	KEXPECT_EQ(early_serial.baud, 115200U);
	KEXPECT_TRUE(early_serial_console.flags & CON_BOOT);
	KEXPECT_TRUE(early_serial_console.flags & CON_ENABLED);
}

KTEST(early_console, serial_setup_text)
{
	// A refused port leaves the previous settings (0x3f8 at 9600 here).
	static const struct {
		const char *text;
		bool ok;
		unsigned long port;
		unsigned baud;
	} cases[] = {
		{",ttyS1,115200", true, 0x2f8, 115200},
		{"ttyS0,38400", true, 0x3f8, 38400},
		{"ttyS5", true, 0x3f8, 9600},
		{",ttyS1", true, 0x2f8, 9600},
		{"0x2e8,0x4b00", true, 0x2e8, 19200},
		{",ttyS0,0", true, 0x3f8, 9600},
		{"", true, 0x3f8, 9600},
		{"0x00000000000002e8,9600", true, 0x2e8, 9600},
		{"0xfff8,9600", true, 0xfff8, 9600},
		{"0x00000000000003f8,9600", true, 0x3f8, 9600},
		{"0xfff9,115200", false, 0x3f8, 9600},
		{"0x10000,115200", false, 0x3f8, 9600},
		{",0xffffffff,115200", false, 0x3f8, 9600},
		{"0x1000002e8,115200", false, 0x3f8, 9600},
	};
	unsigned long ports[ARRAY_SIZE(cases)];
	unsigned bauds[ARRAY_SIZE(cases)];
	bool oks[ARRAY_SIZE(cases)];

	// Nothing may be printed while the console points elsewhere.
	const struct early_serial_state saved = early_serial;
	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		if (!cases[i].ok)
			early_serial_init("0x3f8,9600");
		oks[i] = early_serial_init(cases[i].text);
		ports[i] = early_serial.base;
		bauds[i] = early_serial.baud;
	}
	early_serial_init("ttyS0,115200");
	early_serial = saved;

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		KEXPECT_EQ(oks[i], cases[i].ok);
		KEXPECT_EQ(ports[i], cases[i].port);
		KEXPECT_EQ(bauds[i], cases[i].baud);
	}
}

KTEST(early_console, vga_writes_wraps_and_scrolls)
{
	u16 screen[3 * 4];
	for (auto &cell : screen)
		cell = 0;
	const struct early_vga_state saved = early_vga;
	early_vga = {4, 3, 0, 0, screen};

	const char text[] = "abcdef\r\nxy\nzz\nq";
	early_vga_console.write(&early_vga_console, text, sizeof(text) - 1);
	const struct early_vga_state after = early_vga;
	early_vga = saved;

	// Rows before the scroll: "abcd", "ef", "xy", then "zz" scrolls "abcd" off.
	static const char expect[3][5] = {"xy  ", "zz  ", "q   "};
	for (unsigned r = 0; r < 3; r++) {
		for (unsigned c = 0; c < 4; c++) {
			u16 cell = screen[r * 4 + c];
			if (expect[r][c] == ' ')
				KEXPECT_TRUE(cell == 0 || cell == 0x0720);
			else
				KEXPECT_EQ(cell, static_cast<u16>(0x0700 | expect[r][c]));
		}
	}
	KEXPECT_EQ(after.row, 2U);
	KEXPECT_EQ(after.col, 1U);
}

KTEST(early_console, second_registration_is_refused)
{
	// Enabled by its owner, so that it registers beside any system console.
	static struct console capture = {"capture", capture_write, CON_ENABLED, 0, nullptr, nullptr};
	captured_len = 0;
	register_console(&capture);
	early_console_register(&early_serial_console, 0);
	int again = setup_early_printk(const_cast<char *>("vga"));
	unregister_console(&capture);

	KEXPECT_EQ(again, 0);
	KEXPECT_EQ(early_console, &early_serial_console);
	KEXPECT_TRUE(strstr(captured, "ERROR: earlyprintk= earlyser already used\n") != nullptr);
}
