# Start-up: the initcall levels, their parameter passes and the blacklist,
# seen from process 1, where the in-kernel tests run.
kavro_qemu_test(NAME startup SUITES startup
                APPEND "initcall_blacklist=ktest_startup_blacklisted ktstartup.devparam=7")

# The production image without a first program: the command line is shown,
# the unclaimed words are handed on, and start-up ends in the panic that
# says no init was found (the initial RAM file system's /init is no
# program). Debug-level lines (one "calling" line per
# initcall, the blacklist lines) reach the console once the kernel log
# honours "debug" and claims "console=".
set(startup_cmdline "console=ttyS0 debug initcall_debug initcall_blacklist=sched_clock_init_late foo=bar baz")
if(EXISTS ${CMAKE_SOURCE_DIR}/kernel/printk/console.cpp)
  set(startup_expect
      "Unknown kernel command line parameters \"baz foo=bar\", will be passed to user space."
      "blacklisting initcall sched_clock_init_late"
      "initcall sched_clock_init_late blacklisted"
      "calling  rcu_spawn_gp_kthread+0x0/"
      "calling  clocksource_done_booting+0x0/"
      "initcall clocksource_done_booting+0x0/")
else()
  set(startup_expect
      "Unknown kernel command line parameters \"baz console=ttyS0 foo=bar\", will be passed to user space.")
endif()
kavro_qemu_test(NAME startup-no-init IMAGE vmkavro TIMEOUT 60 APPEND "${startup_cmdline}"
                INITRD ${KAVRO_INITRAMFS_noinit}
                UNTIL "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel."
                EXPECT "Kernel command line: earlyprintk=serial,ttyS0,115200 ${startup_cmdline}"
                       ${startup_expect})
