# tmpfs: holes, limits, fallocate, truncation, seals on the data path,
# mount options, shared anonymous memory and the tmpfs rootfs.
kavro_qemu_test(NAME tmpfs SUITES tmpfs MEM 256)
