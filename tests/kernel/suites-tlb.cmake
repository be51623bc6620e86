# Address-space switching, flush generations and lazy processors.
kavro_qemu_test(NAME tlb SUITES tlb)
