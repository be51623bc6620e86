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
# The vDSO's sources are user code, built into their own image.
list(FILTER KAVRO_KERNEL_SOURCES EXCLUDE REGEX "/arch/x86/vdso-image/")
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
    -Wno-pointer-arith -Wframe-larger-than=2048
    # Every kernel file sees the one declaration of each system-call wrapper,
    # so a wrapper defined anywhere gets C linkage and replaces its -38 stub.
    -include ${CMAKE_SOURCE_DIR}/arch/x86/include/x86/syscall_wrappers.h)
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
include(${CMAKE_SOURCE_DIR}/arch/x86/vdso-image/vdso.cmake)

# The symbol table of an image is generated from the image itself by a host
# program, so every image is linked three times: without a table, with the
# table of the first link, and with the table of the second. The second and
# third links have the same layout (the tables have the same size), so the
# third one's table is exact; a check after the link regenerates it from the
# final image and compares.
add_executable(gen-kallsyms ${CMAKE_SOURCE_DIR}/scripts/gen-kallsyms.cpp)
set_target_properties(gen-kallsyms PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
find_program(KAVRO_CXXFILT c++filt REQUIRED)
set(KAVRO_KALLSYMS_DIR ${CMAKE_BINARY_DIR}/kallsyms)
add_custom_command(OUTPUT ${KAVRO_KALLSYMS_DIR}/empty.S
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVRO_KALLSYMS_DIR}
  COMMAND gen-kallsyms --empty ${KAVRO_KALLSYMS_DIR}/empty.S
  DEPENDS gen-kallsyms VERBATIM)

# Lists the symbols of an image, demangled without parameter lists.
function(kavro_kallsyms_listing image out)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "'${CMAKE_NM}' -n '$<TARGET_FILE:${image}>' | '${KAVRO_CXXFILT}' -p > '${out}'"
    DEPENDS ${image} VERBATIM)
endfunction()

function(kavro_kernel_link target table)
  add_executable(${target} $<TARGET_OBJECTS:kavro_kernel_objs>
    $<TARGET_OBJECTS:kavro_zlib> ${ARGN} ${table})
  kavro_kernel_flags(${target})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${KAVRO_KERNEL_LDS})
  target_link_options(${target} PRIVATE -m32 -nostdlib -static -no-pie
    -Wl,-T,${KAVRO_KERNEL_LDS} -Wl,--build-id=sha1 -Wl,-z,noexecstack
    -Wl,--no-warn-rwx-segments -Wl,-Map,${CMAKE_BINARY_DIR}/${target}.map)
  target_link_libraries(${target} PRIVATE gcc)
endfunction()

function(kavro_kernel_image name)
  cmake_parse_arguments(IMG "" "" "DEFINES;EXTRA" ${ARGN})
  add_library(${name}_start OBJECT ${KAVRO_START_KERNEL} ${IMG_EXTRA})
  kavro_kernel_flags(${name}_start)
  target_compile_definitions(${name}_start PRIVATE ${IMG_DEFINES})
  set(objs $<TARGET_OBJECTS:${name}_start>)
  set(d ${KAVRO_KALLSYMS_DIR})

  kavro_kernel_link(${name}-stage1 ${d}/empty.S ${objs})
  kavro_kallsyms_listing(${name}-stage1 ${d}/${name}-stage1.syms)
  add_custom_command(OUTPUT ${d}/${name}-table1.S
    COMMAND gen-kallsyms ${d}/${name}-stage1.syms ${d}/${name}-table1.S
    DEPENDS gen-kallsyms ${d}/${name}-stage1.syms VERBATIM)

  kavro_kernel_link(${name}-stage2 ${d}/${name}-table1.S ${objs})
  kavro_kallsyms_listing(${name}-stage2 ${d}/${name}-stage2.syms)
  add_custom_command(OUTPUT ${d}/${name}-table2.S
    COMMAND gen-kallsyms ${d}/${name}-stage2.syms ${d}/${name}-table2.S
    DEPENDS gen-kallsyms ${d}/${name}-stage2.syms VERBATIM)

  kavro_kernel_link(${name} ${d}/${name}-table2.S ${objs})
  # The final image's own table must be the one it carries.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND sh -c "'${CMAKE_NM}' -n '$<TARGET_FILE:${name}>' | '${KAVRO_CXXFILT}' -p > '${d}/${name}.syms'"
    COMMAND gen-kallsyms ${d}/${name}.syms ${d}/${name}-table3.S
    COMMAND ${CMAKE_COMMAND} -E compare_files ${d}/${name}-table2.S ${d}/${name}-table3.S
    VERBATIM)
endfunction()

kavro_kernel_image(vmkavro)
kavro_kernel_image(vmkavro-test DEFINES KAVRO_KTEST EXTRA ${KAVRO_KTEST_SOURCES})

# The stand-in check reads the objects of both images (scripts/check-standins,
# list in scripts/standins.list); the declaration check reads the sources.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/standins/objects.txt
     CONTENT "$<JOIN:$<TARGET_OBJECTS:kavro_kernel_objs>;$<TARGET_OBJECTS:vmkavro_start>;$<TARGET_OBJECTS:vmkavro-test_start>,\n>\n")
add_test(NAME standins.check
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-standins --build ${CMAKE_BINARY_DIR})
add_test(NAME standins.declarations
         COMMAND bash -c "bash \"$1\" && bash \"$1\" --headers" check-declarations
                 ${CMAKE_SOURCE_DIR}/scripts/check-declarations)
add_test(NAME standins.selftest
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/standins/selftest.sh ${CMAKE_CXX_COMPILER})
# All code of both images lies in the text that the start-up protections
# keep executable.
add_test(NAME tools.image-sections
         COMMAND bash -c "bash \"$1\" \"$2\" && bash \"$1\" \"$3\"" check-image-sections
                 ${CMAKE_SOURCE_DIR}/scripts/check-image-sections.sh $<TARGET_FILE:vmkavro> $<TARGET_FILE:vmkavro-test>)
