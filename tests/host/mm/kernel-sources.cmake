# The allocators' cores: boot memory blocks, the buddy allocator with its
# page checks and counters, and the slab allocator. Their public entry
# points (kmalloc, alloc_pages ...) stay with the host layer.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  mm/memblock.cpp mm/page_alloc.cpp mm/page_checks.cpp mm/vmstat.cpp mm/slub.cpp mm/mm_standins.cpp)
