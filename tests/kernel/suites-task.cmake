# Per-task state: each kernel thread's flag words, dispatch record, trap
# record and page-fault-disable count are its own.
kavro_qemu_test(NAME task-state SUITES task_state)
