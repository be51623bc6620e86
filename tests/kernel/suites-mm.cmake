# The memory allocators, booted with all memory in low memory and with
# high memory above the direct mapping.
kavro_qemu_test(NAME mm-256m SUITES mm MEM 256
                EXPECT "Checking if this processor honours the WP bit even in supervisor mode...Ok."
                       "Built 1 zonelists, mobility grouping on."
                       "mem auto-init: stack:off, heap alloc:off, heap free:off")
# With pages cleared as they are freed, every block is checked on its way
# in and out of the allocator.
kavro_qemu_test(NAME mm-init-on-free SUITES mm MEM 256 APPEND "init_on_free=1"
                EXPECT "mem auto-init: stack:off, heap alloc:off, heap free:on"
                       "mem auto-init: clearing system memory may take some time...")
kavro_qemu_test(NAME mm-init-on-alloc SUITES mm MEM 256 APPEND "init_on_alloc=Y"
                EXPECT "mem auto-init: stack:off, heap alloc:on, heap free:off")
kavro_qemu_test(NAME mm-2g SUITES mm MEM 2048
                EXPECT "Checking if this processor honours the WP bit even in supervisor mode...Ok."
                       "Built 1 zonelists, mobility grouping on."
                       "885MB LOWMEM available."
                       "1161MB HIGHMEM available.")
# The low and high memory split follows the "highmem" and "vmalloc" boot
# parameters.
kavro_qemu_test(NAME mm-highmem-param SUITES mm MEM 768 APPEND "highmem=512M"
                EXPECT "512MB HIGHMEM available." "255MB LOWMEM available.")
kavro_qemu_test(NAME mm-vmalloc-param SUITES mm MEM 2048 APPEND "vmalloc=256M"
                EXPECT "749MB LOWMEM available." "1297MB HIGHMEM available.")
# Special mappings and raw frames inserted by fault handlers.
kavro_qemu_test(NAME special-mapping SUITES special_mapping)
