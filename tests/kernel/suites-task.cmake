# Per-task state: each kernel thread's flag words, dispatch record, trap
# record and page-fault-disable count are its own.
kavro_qemu_test(NAME task-state SUITES task_state)
# An oops in a kernel thread ends that thread; the tests go on and pass.
kavro_qemu_test(NAME task-dead-thread SUITES task_dead
                EXPECT "Oops: invalid opcode: 0000 [#1] SMP NOPTI" "Comm: oopser")
