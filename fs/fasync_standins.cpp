// Asynchronous notification before the open-file layer is built. Weak: the
// real definitions replace them.
#include <kavro/fs.h>

// Stand-in until the open-file layer exists: no file can be opened, so none is ever on a list.
__weak int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) { return 0; }

// Stand-in until the open-file layer exists: the lists are always empty.
__weak void kill_fasync(struct fasync_struct **fp, int sig, int band) {}
