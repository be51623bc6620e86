# Entry, traps, interrupts, the local APIC, NMIs and system calls.
kavro_qemu_test(NAME entry SUITES traps,irq,nmi,syscall,vector)
# An in-kernel BUG ends the task with an oops report and its call trace.
kavro_qemu_test(NAME oops-bug SUITES oops_bug
                UNTIL "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b"
                EXPECT "Oops: invalid opcode: 0000 [#1] SMP NOPTI"
                       "Kernel BUG at " "EIP: " "Call Trace:" "CR0: ")
# A kernel read of address 0x10 is a NULL-pointer dereference.
kavro_qemu_test(NAME oops-null SUITES oops_null
                UNTIL "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000009"
                EXPECT "BUG: kernel NULL pointer dereference, address: 00000010"
                       "#PF: supervisor read access in kernel mode"
                       "#PF: error_code(0x0000) - not-present page"
                       "Oops: Oops: 0000 [#1] SMP NOPTI" "CR2: 0000000000000010")
# The system-call dispatch is a comparison tree of direct branches.
add_test(NAME entry.syscall-dispatch-direct
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/kernel/check-syscall-dispatch.sh $<TARGET_FILE:vmkavro>)
kavro_qemu_test(NAME switch SUITES switch)
# Thread-local-storage descriptors, with user threads switched against each other.
kavro_qemu_test(NAME tls SUITES tls)
kavro_qemu_test(NAME tls-smp SUITES tls SMP 2)
# The vDSO: its image, its mapping, and its functions in ring 3.
kavro_qemu_test(NAME vdso SUITES vdso CPU max)
kavro_qemu_test(NAME vdso-qemu32 SUITES vdso CPU qemu32)
kavro_qemu_test(NAME vdso-smp SUITES vdso SMP 2 CPU max)
# I/O port permissions.
kavro_qemu_test(NAME ioport SUITES ioport)
kavro_qemu_test(NAME vdso-off SUITES vdso_off APPEND "vdso32=0")
kavro_qemu_test(NAME vdso-off-2 SUITES vdso_off APPEND "vdso32=2"
                EXPECT "vdso32 values other than 0 and 1 are no longer allowed; vdso disabled")
