# The first chunk's layout computation and checks.
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/percpu_layout.cpp)
