# Work-queue worker threads: concurrency management, pool growth and
# culling, collisions and CPU-intensive items (a 30 ms threshold).
kavro_qemu_test(NAME wq-workers SUITES wq_workers APPEND "workqueue.cpu_intensive_thresh_us=30000")
