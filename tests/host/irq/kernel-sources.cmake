# The interrupt core, softirqs, per-CPU threads and the CPU hot-plug engine,
# tested against a recording fake interrupt chip and fake kernel threads.
foreach(f irqdesc chip handle manage affinity spurious irqdomain irq_standins matrix affinity_spread)
  list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/irq/${f}.cpp)
endforeach()
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/softirq.cpp kernel/smpboot.cpp kernel/cpu.cpp kernel/resource.cpp
  kernel/kthread_standins.cpp kernel/cpu_control_standins.cpp)
