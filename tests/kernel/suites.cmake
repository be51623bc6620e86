# The in-kernel test suites, each booted on its own under QEMU.
# The 8250 driver is kept out, so the early console stays the console.
kavro_qemu_test(NAME boot SUITES boot,early_console APPEND "8250.nr_uarts=0")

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
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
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
# Processor identification against CPUID, on an Intel and an AMD model.
kavro_qemu_test(NAME cpuid-qemu32 SUITES cpuid CPU qemu32
                EXPECT "Intel QEMU Virtual CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)"
                       "Last level iTLB entries: 4KB 0, 2MB 0, 4MB 0"
                       "Last level dTLB entries: 4KB 0, 2MB 0, 4MB 0, 1GB 0")
kavro_qemu_test(NAME cpuid-max SUITES cpuid CPU max
                EXPECT "AMD QEMU TCG CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)"
                       "x86/cpu: User Mode Instruction Prevention (UMIP) activated")
kavro_qemu_test(NAME cpuid-clearcpuid SUITES cpuid_clear CPU max
                APPEND "clearcpuid=avx,123,9999,nosuchflag"
                EXPECT "Clearing CPUID bits: avx amd_dcm (unknown: nosuchflag)")
# The legacy PC platform: CMOS clock at a known date, I/O delay, PIC masks.
kavro_qemu_test(NAME legacypc SUITES legacypc APPEND "io_delay=0xed"
                QEMU_ARGS -rtc base=2020-02-29T12:34:56)
kavro_qemu_test(NAME cputopo SUITES cputopo CPU max SMP 2)
# The given TSC rate is used; the processor line shows it too unless the
# calibrated rate lies within 10 % of it, when a second line names the TSC.
kavro_qemu_test(NAME tsc SUITES tsc APPEND "tsc_early_khz=0x1e8480" EXPECT "tsc: Detected 2000.000 MHz")
