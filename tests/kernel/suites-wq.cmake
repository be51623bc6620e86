# Work-queue worker threads: concurrency management, pool growth and
# culling, collisions and CPU-intensive items (a 30 ms threshold).
# Instruction-counted time: run time charged by ticks cannot jump when the
# host descheduled the vCPU.
kavro_qemu_test(NAME wq-workers SUITES wq_workers APPEND "workqueue.cpu_intensive_thresh_us=30000"
                QEMU_ARGS -icount shift=5,sleep=off)
# Queueing: timers of delayed items, CPU choice, active limits of unbound
# queues and the synchronous helpers.
kavro_qemu_test(NAME wq-queueing SUITES wq_queueing)
