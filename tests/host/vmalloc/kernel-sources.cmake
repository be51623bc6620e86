# The free-space tree of kernel virtual areas and the vmap blocks; the
# block tests stand in for the area allocator and the page tables.
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/vmap_tree.cpp mm/vmap_block.cpp)
