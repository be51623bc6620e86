# The Movable zone carved out by the boot parameters: from low memory with
# a size, and from high memory with a percentage.
kavro_qemu_test(NAME zones-movablecore SUITES zones MEM 512 APPEND "movablecore=64M"
                EXPECT "Movable zone start for each node"
                       "  Node 0: 0x000000001c000000"
                       "Built 1 zonelists, mobility grouping on.")
kavro_qemu_test(NAME zones-kernelcore-percent SUITES zones MEM 2048 APPEND "kernelcore=50%"
                EXPECT "Movable zone start for each node"
                       "Initializing Movable for node 0"
                       "Built 1 zonelists, mobility grouping on.")
