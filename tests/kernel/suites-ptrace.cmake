# Process tracing and core dumps seen from the kernel: access checks,
# refused requests, register sets and the dump writers.
kavro_qemu_test(NAME ptrace SUITES ptrace)
