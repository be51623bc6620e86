// The virtual consoles before the display and keyboard drivers exist.
#include <kavro/compiler.h>
#include <kavro/vt.h>

// Stand-in until the virtual consoles exist: there are none, the system console is the serial line.
__weak int vty_init(const struct file_operations *console_fops) { return 0; }
// Stand-in until the virtual consoles exist: no console driver to set up.
__weak int con_init() { return 0; }
// Stand-in until the virtual consoles exist: the first console is shown.
__weak int fg_console;
// Stand-in until the virtual consoles exist: there is no keyboard mode to reset.
__weak void vt_reset_unicode(int console) {}
// Stand-in until the virtual consoles exist: no console holds a terminal to kill.
__weak void vt_queue_SAK(int console) {}
