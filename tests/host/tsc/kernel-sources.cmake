# TSC calibration: the CPUID and model-register sources and the PIT method,
# run against recorded CPUID tables, the MSR model and a modelled PIT.
list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/tsc.cpp arch/x86/kernel/tsc_standins.cpp)
