# Processor identification: its tables and decisions run against recorded
# CPUID tables; the instructions themselves stay in cpuid_access.cpp.
foreach(f common capflags vendors cpu_params identify_standins)
  list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/processor-setup/${f}.cpp)
endforeach()
