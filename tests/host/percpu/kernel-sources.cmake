# The first chunk's layout computation and checks, and the chunk maps with
# their hints, fit search and slot lists.
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/percpu_layout.cpp mm/percpu_map.cpp)
