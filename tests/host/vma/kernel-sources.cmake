# The mapping tree and the mapping calls; the page tables, TLB gathering
# and commit accounting below them are the host's (support/vm_services).
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/vma.cpp mm/mmap.cpp mm/mlock.cpp mm/rmap.cpp)
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/interval_tree.cpp)
