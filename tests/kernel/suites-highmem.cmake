# High-memory mappings, the page-table entry services and the large hash
# tables, on a machine with high memory.
kavro_qemu_test(NAME highmem-2g SUITES highmem,pgtable,large_hash MEM 2048)
