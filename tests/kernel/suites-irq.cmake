# Deferred work on the processor: softirqs and tasklets, irq_work,
# cross-calls, work queues, async calls, stop_machine and resource claims.
kavro_qemu_test(NAME deferred SUITES deferred)
kavro_qemu_test(NAME entry-work SUITES entry_work)
