# Open files and descriptor tables.
kavro_qemu_test(NAME files SUITES files)
# Reading whole files for the kernel, and opens below a given root.
kavro_qemu_test(NAME kernel-read-file SUITES kernel_read_file)
# Cloning and deduplicating file ranges: the generic checks and results.
kavro_qemu_test(NAME remap-range SUITES remap_range)
