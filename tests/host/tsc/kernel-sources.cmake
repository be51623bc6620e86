# TSC calibration: the CPUID and model-register sources, the PIT methods and
# the PM-timer reference, run against recorded CPUID tables, the MSR model
# and modelled timers.
list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/tsc.cpp arch/x86/kernel/tsc_standins.cpp
  arch/x86/kernel/pci-early.cpp)
