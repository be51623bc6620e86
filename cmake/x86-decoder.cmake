# The x86 instruction decoder's opcode attribute tables, generated from the
# opcode map text by a small host program (an ordinary host build, not a
# kernel object).

add_executable(gen-insn-attr ${CMAKE_SOURCE_DIR}/scripts/gen-insn-attr.cpp)
set_target_properties(gen-insn-attr PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)

set(KAVRO_INAT_MAP ${CMAKE_SOURCE_DIR}/arch/x86/tools/x86-opcode-map.txt)
set(KAVRO_INAT_TABLES ${CMAKE_BINARY_DIR}/generated/x86/inat-tables.h)

add_custom_command(OUTPUT ${KAVRO_INAT_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/x86
  COMMAND gen-insn-attr ${KAVRO_INAT_MAP} ${KAVRO_INAT_TABLES}
  DEPENDS gen-insn-attr ${KAVRO_INAT_MAP}
  COMMENT "Generating the x86 opcode attribute tables"
  VERBATIM)
add_custom_target(x86_inat_tables DEPENDS ${KAVRO_INAT_TABLES})

foreach(t kavro_kernel_objs kavro_host_lib)
  add_dependencies(${t} x86_inat_tables)
  target_include_directories(${t} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endforeach()
