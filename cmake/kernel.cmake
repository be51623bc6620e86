# The kernel image vmkavro and its test build vmkavro-test.
#
# Every kernel source is compiled once into kavro_kernel_objs. The two images
# differ only in the start-up file (compiled with KAVRO_KTEST for the test
# build) and in the test cases linked into the test build.

set(KAVRO_KERNEL_DIRS lib arch kernel mm fs drivers net block-layer crypto
    ipc-sysv security-keys virt)

set(KAVRO_KERNEL_SOURCES)
foreach(dir ${KAVRO_KERNEL_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  list(APPEND KAVRO_KERNEL_SOURCES ${found})
endforeach()
set(KAVRO_START_KERNEL ${CMAKE_SOURCE_DIR}/kernel/init/main.cpp)
list(REMOVE_ITEM KAVRO_KERNEL_SOURCES ${KAVRO_START_KERNEL})

file(GLOB_RECURSE KAVRO_KTEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/kernel/*.cpp ${CMAKE_SOURCE_DIR}/tests/kernel/*.S)

set(KAVRO_KERNEL_LDS ${CMAKE_SOURCE_DIR}/arch/x86/kernel/vmkavro.lds)

string(TIMESTAMP KAVRO_BUILD_DATE "%Y-%m-%d %H:%M:%S UTC" UTC)
cmake_host_system_information(RESULT KAVRO_BUILD_HOST QUERY HOSTNAME)
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in
               ${CMAKE_BINARY_DIR}/generated/kavro/version.h @ONLY)

set(KAVRO_KERNEL_CXXFLAGS
    -m32 -march=i686 -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-asynchronous-unwind-tables
    -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer
    -fno-strict-aliasing -fno-delete-null-pointer-checks -fno-common
    -mgeneral-regs-only -mno-red-zone -mpreferred-stack-boundary=2
    -nostdinc++ -fno-builtin-printf -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
    -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
    -Wno-pointer-arith -Wframe-larger-than=2048)
set(KAVRO_KERNEL_ASFLAGS -m32 -march=i686 -D__ASSEMBLY__ -fno-pic -Wa,--noexecstack)

function(kavro_kernel_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KAVRO_KERNEL_CXXFLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${KAVRO_KERNEL_ASFLAGS}>)
  target_compile_definitions(${target} PRIVATE KAVRO_KERNEL)
  target_include_directories(${target} PRIVATE
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/x86/include
    ${CMAKE_BINARY_DIR}/generated)
endfunction()

add_library(kavro_kernel_objs OBJECT ${KAVRO_KERNEL_SOURCES})
kavro_kernel_flags(kavro_kernel_objs)

function(kavro_kernel_image name)
  cmake_parse_arguments(IMG "" "" "DEFINES;EXTRA" ${ARGN})
  add_library(${name}_start OBJECT ${KAVRO_START_KERNEL} ${IMG_EXTRA})
  kavro_kernel_flags(${name}_start)
  target_compile_definitions(${name}_start PRIVATE ${IMG_DEFINES})
  add_executable(${name} $<TARGET_OBJECTS:kavro_kernel_objs> $<TARGET_OBJECTS:${name}_start>)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${KAVRO_KERNEL_LDS})
  target_link_options(${name} PRIVATE -m32 -nostdlib -static -no-pie
    -Wl,-T,${KAVRO_KERNEL_LDS} -Wl,--build-id=sha1 -Wl,-z,noexecstack
    -Wl,--no-warn-rwx-segments -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
  target_link_libraries(${name} PRIVATE gcc)
endfunction()

kavro_kernel_image(vmkavro)
kavro_kernel_image(vmkavro-test DEFINES KAVRO_KTEST EXTRA ${KAVRO_KTEST_SOURCES})
