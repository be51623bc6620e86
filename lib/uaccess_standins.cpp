// Services the user-memory routines call whose owners are not built yet.
// Every definition is weak: the real one replaces it when linked in.
#include <kavro/uaccess.h>

namespace {
int pagefault_disable_count;
} // namespace

// Stand-in until tasks exist: one page-fault-disable count for the one running task.
__weak void pagefault_disable()
{
	pagefault_disable_count++;
	barrier();
}

__weak void pagefault_enable()
{
	barrier();
	pagefault_disable_count--;
}

__weak bool pagefault_disabled() { return pagefault_disable_count != 0; }
