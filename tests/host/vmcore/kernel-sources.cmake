# The crash-dump header reader: checks, note merge and region layout.
list(APPEND KAVRO_HOST_EXTRA_SOURCES fs/pseudo/vmcore_parse.cpp)
