# Address spaces: faults, duplication and release on scratch address
# spaces; the mapping calls, munmap, brk and mprotect.
kavro_qemu_test(NAME vm SUITES vm MEM 256)

# Page-table walks (ranges, one mapping, a file's mappings, one address)
# and MMU-notifier subscriptions.
kavro_qemu_test(NAME mmwalk SUITES mmwalk MEM 256 SMP 2)
