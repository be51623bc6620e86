# Locks, wait queues and the scheduler on the processor, with kernel threads.
kavro_qemu_test(NAME sched SUITES sched)
