# Code patching: NOP merging, relocation, the alternatives engine, the INT3
# emulation and the queue through the real decoder; the scheduler clock and
# the idle-routine rules.
list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/alternative_insn.cpp arch/x86/kernel/sched_clock.cpp
  arch/x86/kernel/idle_choice.cpp)
