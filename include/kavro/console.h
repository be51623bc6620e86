// Consoles: where kernel log records are written.
#pragma once

#include <kavro/types.h>

enum : short {
	CON_PRINTBUFFER = 1, // replay the log so far when registered
	CON_CONSDEV = 2,
	CON_ENABLED = 4,
	CON_BOOT = 8,        // a boot console, dropped when a real one starts
	CON_ANYTIME = 16,
};

struct console {
	char name[16];
	void (*write)(struct console *con, const char *text, unsigned int len);
	short flags;
	short index; // -1 until registered
	struct console *next;
	void *data;
};

void register_console(struct console *con);
int unregister_console(struct console *con);

extern struct console *early_console;
