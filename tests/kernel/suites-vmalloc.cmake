# Kernel virtual areas: the free-space tree, lazy purging, vm_map_ram
# blocks and per-CPU areas, with little and with much memory (a small and
# a large vmalloc window).
kavro_qemu_test(NAME vmalloc-256m SUITES vmalloc MEM 256)
kavro_qemu_test(NAME vmalloc-2g SUITES vmalloc MEM 2048)
