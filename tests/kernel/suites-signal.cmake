# Signals delivered to ring-3 code: frames, sigreturn, restarts, the
# alternate stack, stops and default actions, with XSAVE and with FXSAVE.
kavro_qemu_test(NAME signal-user SUITES signal_user CPU max)
kavro_qemu_test(NAME signal-user-qemu32 SUITES signal_user CPU qemu32)
# With print-fatal-signals=1 the fault that kills a test process is logged
# with the code at its instruction pointer.
kavro_qemu_test(NAME signal-fatal-log SUITES signal_user CPU max APPEND "print-fatal-signals=1"
                EXPECT "potentially unexpected fatal signal 11." "code at 4020")
