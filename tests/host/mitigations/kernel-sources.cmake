# Speculative-execution mitigations: bug bits, choices and reports, run
# against recorded CPUID tables and modelled IA32_ARCH_CAPABILITIES values.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  arch/x86/kernel/processor-setup/bugs.cpp
  arch/x86/kernel/processor-setup/bugs_report.cpp
  arch/x86/kernel/processor-setup/bugs_standins.cpp
  arch/x86/kernel/hypervisor_select.cpp
  arch/x86/kernel/bootparam.cpp)
