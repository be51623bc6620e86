# Open files and descriptor tables.
kavro_qemu_test(NAME files SUITES files)
