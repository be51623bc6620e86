# Host unit tests: the kernel library compiled for a 32-bit host program and
# tested with GoogleTest under AddressSanitizer and UndefinedBehaviorSanitizer.
# The programs run directly where the host's kernel runs 32-bit programs,
# otherwise through qemu-i386 (see KAVRO_HOST_RUNNER below).

# Build time: the test files are most of what a clean `make test` compiles,
# so they are built for compile speed (see "Build time" in
# docs/architecture.md); both sanitizers stay on everywhere. Debug
# information is line tables only (-g1), which is what the sanitizers' stack
# traces read. The test files are built with -Og (at -O0 their reference
# models make the long randomised runs ten times slower) and share one
# precompiled header; the library is built once, at -O1.
set(KAVRO_HOST_FLAGS -m32 -march=i686 -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)
set(KAVRO_HOST_LIB_OPT -O1)
set(KAVRO_HOST_TEST_OPT -Og)
set(KAVRO_HOST_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers)

# How the 32-bit test programs run: "native" directly, in a 3 GiB address
# space (the code under test takes addresses from 3 GiB up for the kernel's,
# so the programs' own memory must lie below, as it does under qemu-i386);
# "qemu" through qemu-i386; "auto" directly when a probe program runs so,
# since starting each test case under qemu-i386 costs more than most cases.
set(KAVRO_HOST_RUNNER auto CACHE STRING "How host test programs run: auto, native or qemu")
set_property(CACHE KAVRO_HOST_RUNNER PROPERTY STRINGS auto native qemu)
find_program(KAVRO_SETARCH setarch)
set(KAVRO_HOST_NATIVE ${KAVRO_SETARCH} i386 --3gb)
if(KAVRO_HOST_RUNNER STREQUAL "auto")
  set(KAVRO_HOST_RUNNER qemu)
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/m32-probe)
  file(WRITE ${probe}.cpp "int main() { return sizeof(void *) == 4 ? 0 : 1; }\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 ${probe}.cpp -o ${probe}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0 AND KAVRO_SETARCH)
    execute_process(COMMAND ${KAVRO_HOST_NATIVE} ${probe}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(KAVRO_HOST_RUNNER native)
    endif()
  endif()
endif()
find_program(QEMU_I386 qemu-i386 REQUIRED)
set(KAVRO_HOST_QEMU ${QEMU_I386} -L /)
if(KAVRO_HOST_RUNNER STREQUAL "native")
  if(NOT KAVRO_SETARCH)
    message(FATAL_ERROR "KAVRO_HOST_RUNNER=native needs setarch")
  endif()
  set(KAVRO_HOST_EMULATOR ${KAVRO_HOST_NATIVE})
else()
  set(KAVRO_HOST_EMULATOR ${KAVRO_HOST_QEMU})
endif()
# Folders whose tests map the top of the whole 4 GiB address space run
# under qemu-i386 in any case.
set(KAVRO_HOST_QEMU_FOLDERS lib)
list(JOIN KAVRO_HOST_EMULATOR " " runner)
message(STATUS "Host test programs run: ${runner}")

# GoogleTest from Debian's source package, built here for 32 bits.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main)
  target_compile_options(${t} PRIVATE -m32 -march=i686 -w -g1)
  target_link_options(${t} PRIVATE -m32)
endforeach()

# The kernel library as the host tests see it: the portable and x86 library
# routines, plus the host layer that stands in for the rest of the kernel.
# gzip decoding needs zlib, which only the zlib suite links.
set(KAVRO_HOST_LIB_EXCLUDE ${CMAKE_SOURCE_DIR}/lib/decompress_inflate.cpp)
file(GLOB_RECURSE KAVRO_HOST_LIB_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/lib/*.cpp ${CMAKE_SOURCE_DIR}/tests/host/support/*.cpp)
# Kernel sources outside lib/ that the host tests compile: each test folder
# names its own in a kernel-sources.cmake beside its tests, appending to
# KAVRO_HOST_LIB_SOURCES (paths relative to the source tree).
file(GLOB KAVRO_HOST_SOURCE_LISTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*/kernel-sources.cmake)
list(SORT KAVRO_HOST_SOURCE_LISTS)
set(KAVRO_HOST_EXTRA_SOURCES)
foreach(f ${KAVRO_HOST_SOURCE_LISTS})
  include(${f})
endforeach()
list(REMOVE_DUPLICATES KAVRO_HOST_EXTRA_SOURCES)
list(TRANSFORM KAVRO_HOST_EXTRA_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
list(APPEND KAVRO_HOST_LIB_SOURCES ${KAVRO_HOST_EXTRA_SOURCES})
if(KAVRO_HOST_LIB_EXCLUDE)
  list(REMOVE_ITEM KAVRO_HOST_LIB_SOURCES ${KAVRO_HOST_LIB_EXCLUDE})
endif()

add_library(kavro_host_lib OBJECT ${KAVRO_HOST_LIB_SOURCES})
target_compile_options(kavro_host_lib PRIVATE ${KAVRO_HOST_FLAGS} ${KAVRO_HOST_LIB_OPT}
  -std=gnu++20 -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-strict-aliasing
  ${KAVRO_HOST_WARNINGS})
target_compile_definitions(kavro_host_lib PUBLIC KAVRO_HOST_TEST)
target_include_directories(kavro_host_lib PUBLIC
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/x86/include
  ${CMAKE_SOURCE_DIR}/tests/host/support ${CMAKE_BINARY_DIR}/generated)
target_link_options(kavro_host_lib PUBLIC -m32 -fsanitize=address,undefined)

include(GoogleTest)

# The precompiled header every test program shares: GoogleTest and the
# standard headers the tests include (before any kernel header, as the tests
# must). It is built once, in this target, with the test programs' flags.
# ccache caches the units that use it only when told to trust the header's
# macros and time stamps.
set(KAVRO_HOST_TEST_LAUNCHER)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 launcher)
  get_filename_component(launcher ${launcher} NAME)
  if(launcher STREQUAL "ccache")
    set(KAVRO_HOST_TEST_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()
function(kavro_host_test_flags target)
  target_compile_options(${target} PRIVATE ${KAVRO_HOST_FLAGS} ${KAVRO_HOST_TEST_OPT}
    -std=gnu++20 ${KAVRO_HOST_WARNINGS})
  target_link_libraries(${target} PRIVATE kavro_host_lib gtest_main gtest)
  if(KAVRO_HOST_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KAVRO_HOST_TEST_LAUNCHER}")
  endif()
endfunction()
file(WRITE ${CMAKE_BINARY_DIR}/host-test-pch.cpp "// The precompiled header's own unit.\n")
add_library(kavro_host_test_pch OBJECT ${CMAKE_BINARY_DIR}/host-test-pch.cpp)
kavro_host_test_flags(kavro_host_test_pch)
target_precompile_headers(kavro_host_test_pch PRIVATE
  <algorithm> <atomic> <cstdint> <cstdlib> <cstring> <functional> <map>
  <random> <set> <string> <thread> <vector> <gtest/gtest.h>)

# One test program per folder of tests/host (support excepted).
file(GLOB KAVRO_HOST_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/host/*)
foreach(dir ${KAVRO_HOST_TEST_DIRS})
  get_filename_component(suite ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR suite STREQUAL "support")
    continue()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs)
    continue()
  endif()
  set(t host_${suite}_tests)
  add_executable(${t} ${srcs})
  kavro_host_test_flags(${t})
  target_precompile_headers(${t} REUSE_FROM kavro_host_test_pch)
  if(suite IN_LIST KAVRO_HOST_QEMU_FOLDERS)
    set_target_properties(${t} PROPERTIES CROSSCOMPILING_EMULATOR "${KAVRO_HOST_QEMU}")
  else()
    set_target_properties(${t} PROPERTIES CROSSCOMPILING_EMULATOR "${KAVRO_HOST_EMULATOR}")
  endif()
  # A folder may redirect some of the code's calls to its own recorders.
  set(KAVRO_HOST_TEST_LINK_OPTIONS)
  if(EXISTS ${dir}/link-options.cmake)
    include(${dir}/link-options.cmake)
    target_link_options(${t} PRIVATE ${KAVRO_HOST_TEST_LINK_OPTIONS})
  endif()
  gtest_discover_tests(${t} TEST_PREFIX "host.${suite}." DISCOVERY_TIMEOUT 120)
endforeach()
