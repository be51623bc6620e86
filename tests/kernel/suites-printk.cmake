# The kernel log: the boot log reaches the serial console from the first
# message, and records stored early can be read back, also after the log
# moved to a larger buffer.
kavro_qemu_test(NAME printk SUITES printk
                EXPECT "Kavro version " "printk: legacy bootconsole [earlyser0] enabled"
                       "printk test: joined line")
kavro_qemu_test(NAME printk-log-buf-len SUITES printk APPEND "log_buf_len=1M"
                EXPECT "printk: log_buf_len: 1048576 bytes" "printk: early log buf free: ")
# Boot consoles are kept on request, except those in start-up memory.
kavro_qemu_test(NAME printk-keep-bootcon SUITES printk APPEND "keep_bootcon printk.devkmsg=off"
                EXPECT "printk: debug: skip boot console de-registration."
                       "printk: bootconsole [ktestboot0] uses init memory")
