# The allocators' cores: boot memory blocks, the buddy allocator with its
# page checks and counters (and the /proc/vmstat text), and the slab
# allocator. Their public entry points (kmalloc, alloc_pages ...) stay
# with the host layer.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  mm/memblock.cpp mm/page_alloc.cpp mm/page_checks.cpp mm/vmstat.cpp mm/vmstat_show.cpp mm/vmstat_standins.cpp mm/slub.cpp mm/slab_sysfs.cpp
  mm/mm_standins.cpp mm/page_alloc_standins.cpp mm/zone_movable.cpp)
# The kobjects behind /sys/kernel/slab (the host's sysfs tree is in support).
list(APPEND KAVRO_HOST_EXTRA_SOURCES drivers/base/kobject_standins.cpp)
# The user address-space layout answers of the x86 layer.
list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/memory/mmap.cpp)
# The node and zone walks, the contiguity test and what they ask of other
# subsystems.
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/mmzone.cpp mm/zone_standins.cpp)
