// Stand-ins for file leases, which are not built yet.
#include <kavro/compiler.h>
#include <kavro/filelock.h>

// Stand-in until file leases exist: no inode carries a delegation.
__weak int try_break_deleg(struct inode *, struct inode **) { return 0; }
// Stand-in until file leases exist: no inode carries a lease to break.
__weak int break_lease(struct inode *, unsigned int) { return 0; }
// Stand-in until file leases exist: no delegation is ever waited for.
__weak int break_deleg_wait(struct inode **) { return 0; }
