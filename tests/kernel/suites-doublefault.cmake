# The double-fault task: its segment, descriptor and gate.
kavro_qemu_test(NAME entry-doublefault SUITES doublefault)
# A kernel stack overflow: the page fault cannot be delivered, the task gate
# switches to the double-fault stack, and the report rebuilt from the saved
# context shows the faulting push. The report runs as an NMI, so the oops
# itself ends in the panic.
kavro_qemu_test(NAME oops-doublefault SUITES oops_doublefault
                UNTIL "Kernel panic - not syncing: Fatal exception in interrupt"
                EXPECT "traps: PANIC: double fault, error_code: 0x0"
                       "Oops: double fault: 0000"
                       "EIP: ktest_oops_doublefault_kernel_stack_overflow+"
                       "EAX: 00000df0"
                       "ESP: ffa21000")
