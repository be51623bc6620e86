# zlib's inflate side, compiled from zlib's own source (Debian's source
# package, fetched unmodified by scripts/install-deps.sh into the cache folder
# outside git), twice:
#   kavro_zlib       for the kernel: C, freestanding, no C library headers
#                    (zlib's Z_SOLO mode), no stack protector, general
#                    registers only; linked into both kernel images;
#   kavro_host_zlib  for the host tests: the same files under the sanitizers.
# Both carry lib/zlib_inflate.c, the wrapper that gives the kernel
# zlib_inflateInit2, zlib_inflate, zlib_inflateEnd and
# zlib_inflate_workspacesize over a caller-provided workspace
# (include/kavro/zlib.h). Z_PREFIX keeps zlib's own names (z_inflate, z_crc32,
# ...) apart from the kernel's.

set(KAVRO_DEPS_DIR ${CMAKE_SOURCE_DIR}/.cache CACHE PATH
    "Where scripts/install-deps.sh puts zlib's source and busybox")
set(KAVRO_ZLIB_DIR ${KAVRO_DEPS_DIR}/zlib)
set(KAVRO_BUSYBOX ${KAVRO_DEPS_DIR}/busybox/bin/busybox)
if(NOT EXISTS ${KAVRO_ZLIB_DIR}/inflate.c OR NOT EXISTS ${KAVRO_BUSYBOX})
  message(STATUS "Fetching zlib's source and busybox into ${KAVRO_DEPS_DIR}")
  execute_process(COMMAND env KAVRO_DEPS_DIR=${KAVRO_DEPS_DIR}
                          bash ${CMAKE_SOURCE_DIR}/scripts/install-deps.sh
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${KAVRO_ZLIB_DIR}/inflate.c)
    message(FATAL_ERROR "zlib's source is missing from ${KAVRO_ZLIB_DIR}: "
                        "run scripts/install-deps.sh as root")
  endif()
endif()

set(KAVRO_ZLIB_SOURCES)
foreach(f inflate inftrees inffast adler32 crc32 zutil)
  list(APPEND KAVRO_ZLIB_SOURCES ${KAVRO_ZLIB_DIR}/${f}.c)
endforeach()
list(APPEND KAVRO_ZLIB_SOURCES ${CMAKE_SOURCE_DIR}/lib/zlib_inflate.c)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/zlib_inflate.c PROPERTIES
  COMPILE_OPTIONS "-Wextra;-Werror")

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE KAVRO_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KAVRO_KERNEL_CFLAGS
    -m32 -march=i686 -std=gnu11 -ffreestanding -nostdinc -isystem ${KAVRO_CC_INCLUDE}
    -fno-asynchronous-unwind-tables -fno-pic -fno-pie -fno-stack-protector
    -fno-omit-frame-pointer -fno-strict-aliasing -fno-delete-null-pointer-checks
    -fno-common -mgeneral-regs-only -mno-red-zone -mpreferred-stack-boundary=2
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -Wall)

add_library(kavro_zlib OBJECT ${KAVRO_ZLIB_SOURCES})
target_compile_options(kavro_zlib PRIVATE ${KAVRO_KERNEL_CFLAGS})
target_compile_definitions(kavro_zlib PRIVATE KAVRO_KERNEL Z_SOLO Z_PREFIX)
target_include_directories(kavro_zlib PRIVATE ${KAVRO_ZLIB_DIR} ${CMAKE_SOURCE_DIR}/include)

add_library(kavro_host_zlib STATIC EXCLUDE_FROM_ALL ${KAVRO_ZLIB_SOURCES})
target_compile_options(kavro_host_zlib PRIVATE ${KAVRO_HOST_FLAGS} -std=gnu11 -Wall)
target_compile_definitions(kavro_host_zlib PRIVATE Z_SOLO Z_PREFIX)
target_include_directories(kavro_host_zlib PRIVATE ${KAVRO_ZLIB_DIR} ${CMAKE_SOURCE_DIR}/include)
if(TARGET host_zlib_tests)
  target_link_libraries(host_zlib_tests PRIVATE kavro_host_zlib)
endif()
