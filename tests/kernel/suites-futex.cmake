# Futexes: waits and wake-ups across threads on a scratch address space,
# wake-op, vectored waits and robust lists.
kavro_qemu_test(NAME futex SUITES futex MEM 256)
