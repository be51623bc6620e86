# Cache geometry, topology parsing, the APIC registry and the processor
# information files: decoded from recorded CPUID tables and model MSRs.
foreach(f topology cacheinfo topology_registry proc_cpuinfo aperfmperf feat_ctl)
  list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/processor-setup/${f}.cpp)
endforeach()
