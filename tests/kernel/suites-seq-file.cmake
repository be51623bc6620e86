# Sequence files: whole records whatever the read size, buffer growth,
# positional reads and seeks, and the printing functions.
kavro_qemu_test(NAME seq-file SUITES seq_file)
