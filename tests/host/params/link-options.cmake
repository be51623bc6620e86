# The setup-handler table gets its bounds from a small addition to the
# default link map; the symbol-table tests examine a table that gen-kallsyms
# builds from a fixed symbol listing.
set(KAVRO_HOST_TEST_LINK_OPTIONS -Wl,-T,${CMAKE_SOURCE_DIR}/tests/host/params/setup-table.ld)
set(params_listing ${CMAKE_SOURCE_DIR}/tests/host/params/kallsyms-listing.txt)
set(params_table ${CMAKE_BINARY_DIR}/generated/params-kallsyms-table.cpp)
add_custom_command(OUTPUT ${params_table}
  COMMAND gen-kallsyms --cxx test_kallsyms_ ${params_listing} ${params_table}
  DEPENDS gen-kallsyms ${params_listing} VERBATIM)
target_sources(${t} PRIVATE ${params_table})
