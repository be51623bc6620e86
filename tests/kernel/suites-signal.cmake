# Signals delivered to ring-3 code: frames, sigreturn, restarts, the
# alternate stack, stops and default actions, with XSAVE and with FXSAVE.
kavro_qemu_test(NAME signal-user SUITES signal_user CPU max)
kavro_qemu_test(NAME signal-user-qemu32 SUITES signal_user CPU qemu32)
