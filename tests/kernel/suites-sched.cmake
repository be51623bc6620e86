# Locks, wait queues and the scheduler on the processor.
kavro_qemu_test(NAME sched SUITES sched)
# The same with kernel threads made by kthreadd, switched by the real
# context switch while the tick runs.
kavro_qemu_test(NAME sched-threads SUITES sched_threads)
# Processes: creation, exit, re-parenting and reaping of kernel threads.
kavro_qemu_test(NAME process SUITES process)
# The scheduler clock's switches between its filtered and stable forms.
kavro_qemu_test(NAME sched-clock SUITES sched_clock SMP 2)
