# The VM counters: /proc/vmstat text, fragmentation tables, events and
# the forced refresh.
kavro_qemu_test(NAME vmstat SUITES vmstat MEM 256)
