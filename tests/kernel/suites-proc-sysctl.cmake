# /proc/sys: tables, checks, directories, reads, writes and polling; the
# sysctl boot arguments (one naming no file is reported, boot goes on).
kavro_qemu_test(NAME proc-sysctl SUITES proc_sysctl
                APPEND "sysctl.kernel.printk_ratelimit_burst=17 sysctl/kernel/printk_ratelimit=3 sysctl.kernel.kt_none=1"
                EXPECT "Failed to set sysctl parameter 'kernel.kt_none=1': parameter not found")
