# The memory allocators, booted with all memory in low memory and with
# high memory above the direct mapping.
kavro_qemu_test(NAME mm-256m SUITES mm MEM 256
                EXPECT "Checking if this processor honours the WP bit even in supervisor mode...Ok."
                       "Built 1 zonelists, mobility grouping on.")
kavro_qemu_test(NAME mm-2g SUITES mm MEM 2048
                EXPECT "Checking if this processor honours the WP bit even in supervisor mode...Ok."
                       "Built 1 zonelists, mobility grouping on."
                       "885MB LOWMEM available."
                       "1161MB HIGHMEM available.")
