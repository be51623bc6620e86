# zlib's inflate as compiled into the kernel.
kavro_qemu_test(NAME zlib SUITES zlib)
