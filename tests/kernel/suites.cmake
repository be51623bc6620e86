# The in-kernel test suites, each booted on its own under QEMU.
kavro_qemu_test(NAME boot SUITES boot,early_console)

# Start-up with an initial RAM disk: its early mapping is made and removed.
set(KAVRO_TEST_INITRD ${CMAKE_BINARY_DIR}/test-initrd.bin)
add_custom_command(OUTPUT ${KAVRO_TEST_INITRD}
  COMMAND head -c 3145851 /dev/urandom > ${KAVRO_TEST_INITRD}
  COMMENT "Making a RAM-disk image for the boot tests")
add_custom_target(test-initrd ALL DEPENDS ${KAVRO_TEST_INITRD})
kavro_qemu_test(NAME boot-initrd SUITES boot_initrd INITRD ${KAVRO_TEST_INITRD})

# The runner must see a failing case as a failing run.
kavro_qemu_test(NAME deliberate-failure SUITES ktest_selfcheck
                EXPECT_FAILURE "ktest: FAIL ktest_selfcheck.fails_on_purpose at tests/kernel/framework/selfcheck_test.cpp")

# The production image: banner and command line on the early serial console.
kavro_qemu_test(NAME production-banner IMAGE vmkavro APPEND "foo=bar" TIMEOUT 60
                UNTIL "Kavro: start-up reaches no further yet"
                EXPECT "Kavro version ${KAVRO_RELEASE}"
                       "Kernel command line: earlyprintk=serial,ttyS0,115200 foo=bar")
# Warnings, stack dumps and exception-table fix-ups on the processor.
kavro_qemu_test(NAME report SUITES report)
# Reference counts and per-CPU counters on the processor.
kavro_qemu_test(NAME refs SUITES refs)
kavro_qemu_test(NAME uaccess SUITES uaccess)
kavro_qemu_test(NAME msr SUITES msr)
kavro_qemu_test(NAME iomap SUITES iomap)
kavro_qemu_test(NAME containers SUITES containers)
