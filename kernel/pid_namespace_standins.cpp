// Services of pid name spaces that memory files call before the name
// spaces keep their own settings. Weak: the real ones replace them.
#include <kavro/compiler.h>
#include <kavro/pid_namespace.h>

// Stand-in until pid name spaces carry vm.memfd_noexec: every name space has the default 0 (memory files are executable unless asked otherwise).
__weak int pidns_memfd_noexec_scope(struct pid_namespace *ns) { return 0; }
