# Address spaces: faults, duplication and release on scratch address
# spaces; the mapping calls, munmap, brk and mprotect.
kavro_qemu_test(NAME vm SUITES vm MEM 256)
