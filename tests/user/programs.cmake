# The user-space test programs: each is a static i386 ELF executable in
# build/user/, built with the project's own runtime.

kavro_user_program(hello SOURCES programs/hello.cpp)
kavro_user_program(runtime_test TEST SOURCES programs/runtime_test.cpp)
kavro_user_program(first_process_test TEST SOURCES programs/first_process_test.cpp)

# The runtime's own tests and the first-process test also run on this
# machine under qemu-i386, which serves 32-bit system calls (the
# first-process test natively, where this machine can).
kavro_user_host_test(runtime_test)
kavro_user_host_test(first_process_test EXECS ENVIRONMENT HELLO=$<TARGET_FILE:user-hello>)

# Boot suites: each boots the kernel with a test program as /init.
kavro_user_suite(NAME first-process INIT first_process_test
  FILES hello:/bin/hello
  EXPECT "Unpacking initramfs..." "Run /init as init process" "hello")

# Program execution: what a new program receives, scripts, limits, and
# what exec closes and resets; the probe program reports what it found.
kavro_user_program(exec_probe SOURCES programs/exec_probe.cpp)
kavro_user_program(exec_test TEST SOURCES programs/exec_test.cpp)
kavro_user_host_test(exec_test EXECS ENVIRONMENT ARGS=$<TARGET_FILE:user-exec_probe>)
kavro_user_suite(NAME exec INIT exec_test FILES exec_probe:/bin/args)

# The framework and the judge on a program that fails on purpose.
kavro_user_program(framework_check TEST SOURCES programs/framework_check.cpp)
add_test(NAME user.host.framework_check
  COMMAND bash ${KAVRO_USER_DIR}/run-user-test.sh --host ${QEMU_I386} $<TARGET_FILE:user-framework_check>)
set_tests_properties(user.host.framework_check PROPERTIES
  PASS_REGULAR_EXPRESSION "expected four == 5, got 4 .*after the failed EXPECTs\nFAIL expect_goes_on\n.*FAIL assert_stops\n1 passed, 2 failed\nrun-user-test: exit status 1\nrun-user-test: fail"
  FAIL_REGULAR_EXPRESSION "ASSERT did not stop")

# The system-call fuzzer: 20,000 calls with a fixed seed in make test; `make
# fuzz SEED=... COUNT=...` runs it longer.
kavro_user_program(syscall_fuzz TEST SOURCES programs/syscall_fuzz.cpp)
kavro_user_suite(NAME fuzz INIT syscall_fuzz APPEND "FUZZ_SEED=1 FUZZ_COUNT=20000" TIMEOUT 900)

# make bench: the benchmark program as /init (scripts/bench.sh runs it).
kavro_user_program(bench SOURCES programs/bench.cpp)
kavro_user_suite(NAME bench INIT bench NOTEST)

# The x86 user ABI: the vDSO, its system-call entry and clocks, and the
# TLS thread pointer across switches, fork and signals (boot suite only:
# it needs this kernel's vDSO).
kavro_user_program(vdso_abi_test TEST SOURCES programs/vdso_abi_test.cpp)
kavro_user_suite(NAME vdso-abi INIT vdso_abi_test)
# Without a vDSO, signal frames return through code on the stack: the
# program asks for an executable stack.
kavro_user_program(novdso_test TEST SOURCES programs/novdso_test.cpp)
target_link_options(user-novdso_test PRIVATE -Wl,-z,execstack)
kavro_user_suite(NAME novdso INIT novdso_test APPEND "vdso32=0")
# The process attribute calls from a real process (it changes the host
# name and its own ids: no host run).
kavro_user_program(process_attr_test TEST SOURCES programs/process_attr_test.cpp)
kavro_user_suite(NAME process-attr INIT process_attr_test)

# Signals: handlers, frames, restarts, the alternate stack, waits, stops and
# default actions; on this machine under qemu-i386 too.
kavro_user_program(signal_test TEST SOURCES programs/signal_test.cpp)
kavro_user_host_test(signal_test)
kavro_user_suite(NAME signals INIT signal_test)
kavro_user_program(signal_kavro_test TEST SOURCES programs/signal_kavro_test.cpp)
kavro_user_suite(NAME signal-kavro INIT signal_kavro_test)

# Clocks, interval and POSIX timers with their signals, the scheduling calls
# and the memory-barrier call, as a program sees them; on instruction-counted
# time, so that a host that stalls the machine charges no task for it.
kavro_user_program(timers_test TEST SOURCES programs/timers_test.cpp)
kavro_user_program(timers_probe SOURCES programs/timers_probe.cpp)
kavro_user_suite(NAME timers INIT timers_test FILES timers_probe:/bin/timers_probe
                 QEMU_ARGS -icount shift=5,sleep=off)

# Files in memory through the system calls: reads, writes and mappings on
# the tmpfs root and a ramfs, bus errors past the end and after truncation,
# a size-limited tmpfs, shared anonymous memory across fork, memory files
# and seals.
kavro_user_program(pagecache_test TEST SOURCES programs/pagecache_test.cpp)
kavro_user_suite(NAME pagecache INIT pagecache_test)
# Process tracing: a tracer and its tracees (boot suite only: it needs this
# kernel's tracing and debug registers).
kavro_user_program(ptrace_test TEST SOURCES programs/ptrace_test.cpp)
kavro_user_suite(NAME ptrace INIT ptrace_test FILES hello:/bin/hello)

# Core dumps: the test checks the core files itself and prints the first in
# hex; the host's readelf must then read it without complaint.
kavro_user_program(coredump_test TEST SOURCES programs/coredump_test.cpp)
kavro_user_program(core_handler SOURCES programs/core_handler.cpp)
kavro_user_suite(NAME coredump INIT coredump_test FILES core_handler:/bin/core_handler)
if(KAVRO_USER_BOOT_TESTS)
  set_tests_properties(user.boot.coredump PROPERTIES FIXTURES_SETUP coredump_log)
  add_test(NAME user.boot.coredump-readelf
    COMMAND bash ${KAVRO_USER_DIR}/core-readelf.sh ${CMAKE_BINARY_DIR}/qemu-logs/user-coredump.log)
  set_tests_properties(user.boot.coredump-readelf PROPERTIES FIXTURES_REQUIRED coredump_log)
endif()

# Address spaces from a real process: anonymous and shared memory across
# fork, protection faults, stack growth, mremap, madvise, mincore, mlock.
kavro_user_program(vm_test TEST SOURCES programs/vm_test.cpp)
kavro_user_suite(NAME vm INIT vm_test)

# Terminal job control on a pseudo-terminal: controlling terminals,
# foreground groups, background reads, TIOCSCTTY and TIOCNOTTY.
kavro_user_program(jobctrl_test TEST SOURCES programs/jobctrl_test.cpp)
kavro_user_suite(NAME jobctrl INIT jobctrl_test)

# File locks: record locks that split and merge, conflicts and waits across
# processes, deadlocks, open-file-description locks, flock, release on
# close, and the lock lines of fdinfo.
kavro_user_program(locks_test TEST SOURCES programs/locks_test.cpp)
kavro_user_suite(NAME locks INIT locks_test)

# Leases and signal-driven I/O: the opens that rule a lease out, the break
# signal and its record, waits for a downgrade or removal, forced breaks
# after the grace time, and the fcntl owner commands; virtual time.
kavro_user_program(leases_test TEST SOURCES programs/leases_test.cpp)
kavro_user_suite(NAME leases INIT leases_test QEMU_ARGS -icount shift=5,sleep=off)

# Pid files: one shared inode per process, poll at exit and reaping, fdinfo,
# the namespace ioctls and the refused attribute changes.
kavro_user_program(pidfs_test TEST SOURCES programs/pidfs_test.cpp)
kavro_user_suite(NAME pidfs INIT pidfs_test)

# splice, tee and vmsplice: pipes to files and back, pipe to pipe, tee,
# vmsplice both ways, and what they refuse.
kavro_user_program(splice_test TEST SOURCES programs/splice_test.cpp)
kavro_user_suite(NAME splice INIT splice_test)

# inotify: directory and self events, one-shot watches, merging, overflow,
# removal events and the refusals.
kavro_user_program(inotify_test TEST SOURCES programs/inotify_test.cpp)
kavro_user_suite(NAME inotify INIT inotify_test)
# Event descriptors: epoll on pipes and on other instances, eventfd,
# signalfd and timerfd, with their errors; virtual time for the timers.
kavro_user_program(fdevents_test TEST SOURCES programs/fdevents_test.cpp)
kavro_user_suite(NAME fdevents INIT fdevents_test QEMU_ARGS -icount shift=5,sleep=off)
# Priority-inheriting futexes and requeueing between processes sharing a
# mapping: hand-over, boosting seen in /proc, dead owners, requeue counts.
kavro_user_program(pi_futex_test TEST SOURCES programs/pi_futex_test.cpp)
kavro_user_suite(NAME pi-futex INIT pi_futex_test)
# Real-time policies between processes on one processor, in virtual time:
# FIFO preemption, round-robin turns, first-come order among equals.
kavro_user_program(rt_sched_test TEST SOURCES programs/rt_sched_test.cpp)
kavro_user_suite(NAME rt-sched INIT rt_sched_test QEMU_ARGS -icount shift=5,sleep=off)
# Namespace files, /proc/<pid>/ns, /proc/kallsyms and /proc/<pid>/mem as a
# process sees them (boot suite only: it changes its namespaces and ids).
kavro_user_program(procfs_ns_test TEST SOURCES programs/procfs_ns_test.cpp)
kavro_user_suite(NAME procfs-ns INIT procfs_ns_test APPEND "rcutree.rcu_divisor=9")
