# Kernel virtual areas: the free-space tree, lazy purging, vm_map_ram
# blocks and per-CPU areas, with little and with much memory (a small and
# a large vmalloc window).
kavro_qemu_test(NAME vmalloc-256m SUITES vmalloc MEM 256)
kavro_qemu_test(NAME vmalloc-2g SUITES vmalloc MEM 2048)
# Reading the window, user mappings and page allocation, each on a boot of
# its own: the allocation-failure report is rate-limited and must come
# first, and the block reads leave a block in use. With 2 GiB the pages
# read come from high memory.
kavro_qemu_test(NAME vmalloc-io-256m SUITES vmalloc_io MEM 256)
kavro_qemu_test(NAME vmalloc-io-2g SUITES vmalloc_io MEM 2048)
