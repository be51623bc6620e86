// The process-event connector: reports of process changes to listeners.
#pragma once

struct task_struct;

// The task's process started a new session.
void proc_sid_connector(struct task_struct *task);
// The task changed its command name.
void proc_comm_connector(struct task_struct *task);
