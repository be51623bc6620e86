// The early consoles: a serial port and the VGA text screen.
#pragma once

#include <kavro/console.h>

extern struct console early_serial_console; // "earlyser"
extern struct console early_vga_console;    // "earlyvga"

struct early_serial_state {
	unsigned long base;
	unsigned int (*read)(unsigned long base, int offset);
	void (*write)(unsigned long base, int offset, unsigned int value);
	unsigned int baud;
};
extern struct early_serial_state early_serial;

struct early_vga_state {
	unsigned int cols, rows, row, col;
	volatile u16 *buffer;
};
extern struct early_vga_state early_vga;

int setup_early_printk(char *buf);
void early_console_register(struct console *con, int keep_early);
// Sets up the serial console from "0x3f8,115200" or "ttyS1,9600"; false
// (nothing changed) for a port that does not fit the I/O space.
bool early_serial_init(const char *s);
