# The file-system calls of a shell: attribute calls by name and descriptor.
kavro_qemu_test(NAME fsattr SUITES fsattr)
