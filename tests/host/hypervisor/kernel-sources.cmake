# Hypervisor detection: the choice among descriptors and the Hyper-V and
# VMware rules that need no hypervisor.
list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/hypervisor_select.cpp)
