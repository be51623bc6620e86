// Mount-namespace services before new mount namespaces can be made.
#include <kavro/compiler.h>
#include <kavro/mount.h>

// Stand-in until mount namespaces can be made: no chroot can be escaped through a new one, so none is reported.
__weak bool current_chrooted(void) { return false; }
