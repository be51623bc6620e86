# The XSAVE component layout, computed from modelled CPUID leaf 0xd.
list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/fpu-state/xstate_layout.cpp)
