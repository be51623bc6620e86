# Locks, wait queues and the scheduler on the processor.
kavro_qemu_test(NAME sched SUITES sched)
# The same with kernel threads (suite sched_threads) waits until threads
# created before kthreadd run under the real context switch and a ticking
# scheduler clock; boot it by hand with ktest=sched_threads.
