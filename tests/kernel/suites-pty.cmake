# Pseudo-terminal pairs through /dev/ptmx.
kavro_qemu_test(NAME pty SUITES pty)
