# The kernel log: the boot log reaches the serial console from the first
# message, and records stored early can be read back, also after the log
# moved to a larger buffer.
# The 8250 driver is kept out: these runs look at the boot consoles, which a
# real console registered at console start-up would replace.
kavro_qemu_test(NAME printk SUITES printk APPEND "8250.nr_uarts=0"
                EXPECT "Kavro version " "printk: legacy bootconsole [earlyser0] enabled"
                       "printk test: joined line")
kavro_qemu_test(NAME printk-log-buf-len SUITES printk APPEND "log_buf_len=1M 8250.nr_uarts=0"
                EXPECT "printk: log_buf_len: 1048576 bytes" "printk: early log buf free: ")
# Boot consoles are kept on request, except those in start-up memory.
kavro_qemu_test(NAME printk-keep-bootcon SUITES printk APPEND "keep_bootcon printk.devkmsg=off 8250.nr_uarts=0"
                EXPECT "printk: debug: skip boot console de-registration."
                       "printk: bootconsole [ktestboot0] uses init memory")
