# Open files and descriptor tables.
kavro_qemu_test(NAME files SUITES files)
# Reading whole files for the kernel, and opens below a given root.
kavro_qemu_test(NAME kernel-read-file SUITES kernel_read_file)
