# /proc: registered entries and their removal, the root with process
# directories, self links, process texts, descriptor directories and the
# system-wide files.
kavro_qemu_test(NAME procfs SUITES procfs)
# /proc/<pid>/maps over a scratch address space.
kavro_qemu_test(NAME proc-maps SUITES proc_maps)
