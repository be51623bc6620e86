// The process-event connector before the connector exists.
#include <kavro/cn_proc.h>
#include <kavro/compiler.h>

// Stand-in until the process-event connector exists: there are no listeners to tell.
__weak void proc_sid_connector(struct task_struct *task) {}
// Stand-in until the process-event connector exists: there are no listeners to tell.
__weak void proc_comm_connector(struct task_struct *task) {}
