// Services the user-memory routines call whose owners are not built yet.
// Every definition is weak: the real one replaces it when linked in.
#include <kavro/uaccess.h>

// Stand-in until address-space switching exists: no user address space is ever loaded, so an NMI never reads user memory.
__weak bool nmi_uaccess_okay() { return false; }
