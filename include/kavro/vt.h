// The virtual consoles: the terminal emulator on the screen and keyboard.
#pragma once

struct file_operations;

// Starts the virtual-console tty driver, whose /dev/tty0 opens with fops.
int vty_init(const struct file_operations *console_fops);
// Sets up the console drivers at console start-up.
int con_init();
