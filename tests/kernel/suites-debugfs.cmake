# debugfs: entries, duplicates, removal while open, options.
kavro_qemu_test(NAME debugfs SUITES debugfs)
