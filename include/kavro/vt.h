// The virtual consoles: the terminal emulator on the screen and keyboard.
#pragma once

struct file_operations;

// Starts the virtual-console tty driver, whose /dev/tty0 opens with fops.
int vty_init(const struct file_operations *console_fops);
// Sets up the console drivers at console start-up.
int con_init();
// The console shown.
extern int fg_console;
// Resets the keyboard of a console to the default mode.
void vt_reset_unicode(int console);
// Queues the secure-attention work of a console on the per-processor work queue.
void vt_queue_SAK(int console);
