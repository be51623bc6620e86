# The out-of-memory killer and its reaper on processes with address spaces
# of their own.
kavro_qemu_test(NAME oom SUITES oom MEM 256 TIMEOUT 120)
