# memfd_create and file seals: flags, names, the no-exec seal, write seals
# against shared writable mappings and pinned pages.
kavro_qemu_test(NAME memfd SUITES memfd MEM 256)
