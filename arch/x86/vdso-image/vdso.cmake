# The vDSO: a separate 8 KiB i386 shared object built from this directory
# (position-independent user code, no library), checked and padded by the
# host tool vdso2c, and embedded in the kernel with .incbin. The kernel
# finds its layout in the generated header x86/vdso-image-32.h.

set(KAVRO_VDSO_DIR ${CMAKE_SOURCE_DIR}/arch/x86/vdso-image)
set(KAVRO_VDSO_OUT ${CMAKE_BINARY_DIR}/vdso)
set(KAVRO_VDSO_SIZE 8192)

string(REPLACE "." ";" kavro_release_parts ${KAVRO_RELEASE})
list(GET kavro_release_parts 0 kavro_release_major)
list(GET kavro_release_parts 1 kavro_release_minor)
list(GET kavro_release_parts 2 kavro_release_patch)
math(EXPR KAVRO_VERSION_CODE
     "(${kavro_release_major} << 16) | (${kavro_release_minor} << 8) | ${kavro_release_patch}")

add_library(vdso32_objs OBJECT ${KAVRO_VDSO_DIR}/vsyscall.S ${KAVRO_VDSO_DIR}/vclock.cpp)
target_compile_options(vdso32_objs PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-m32 -march=i686 -std=gnu++20 -O2 -fPIC -ffreestanding -nostdinc++
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -fno-stack-protector -fno-builtin -fno-jump-tables -mgeneral-regs-only -fvisibility=hidden
    -fno-omit-frame-pointer -Wall -Wextra -Werror>
  $<$<COMPILE_LANGUAGE:ASM>:-m32 -march=i686 -fPIC -Wa,--noexecstack>)
target_compile_definitions(vdso32_objs PRIVATE KAVRO_VERSION_CODE=${KAVRO_VERSION_CODE})
target_include_directories(vdso32_objs PRIVATE ${CMAKE_SOURCE_DIR}/include ${KAVRO_VDSO_DIR})

# Linked without any library; the linker script fixes the layout and the
# symbol versions. The stripped copy keeps only what the image needs.
add_custom_command(OUTPUT ${KAVRO_VDSO_OUT}/vdso32.so.dbg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVRO_VDSO_OUT}
  COMMAND ${CMAKE_CXX_COMPILER} -m32 -shared -nostdlib -fPIC
          -Wl,-T,${KAVRO_VDSO_DIR}/vdso32.lds -Wl,-soname=kavro-gate.so.1
          -Wl,--hash-style=both -Wl,--build-id=sha1 -Wl,-z,noexecstack -Wl,-Bsymbolic
          -Wl,--no-undefined -Wl,-z,max-page-size=4096 -Wl,--no-warn-rwx-segments
          -o ${KAVRO_VDSO_OUT}/vdso32.so.dbg $<TARGET_OBJECTS:vdso32_objs>
  DEPENDS vdso32_objs $<TARGET_OBJECTS:vdso32_objs> ${KAVRO_VDSO_DIR}/vdso32.lds
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_command(OUTPUT ${KAVRO_VDSO_OUT}/vdso32.so
  COMMAND ${CMAKE_OBJCOPY} -S --remove-section=.gnu.build.attributes
          ${KAVRO_VDSO_OUT}/vdso32.so.dbg ${KAVRO_VDSO_OUT}/vdso32.so
  DEPENDS ${KAVRO_VDSO_OUT}/vdso32.so.dbg VERBATIM)

add_executable(vdso2c ${CMAKE_SOURCE_DIR}/scripts/vdso2c.cpp)
set_target_properties(vdso2c PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
set(KAVRO_VDSO_IMAGE ${KAVRO_VDSO_OUT}/vdso32.bin)
set(KAVRO_VDSO_HEADER ${CMAKE_BINARY_DIR}/generated/x86/vdso-image-32.h)
set(KAVRO_VDSO_ASM ${KAVRO_VDSO_OUT}/vdso-image-32.S)
add_custom_command(OUTPUT ${KAVRO_VDSO_IMAGE} ${KAVRO_VDSO_HEADER} ${KAVRO_VDSO_ASM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/x86
  COMMAND vdso2c ${KAVRO_VDSO_OUT}/vdso32.so ${KAVRO_VDSO_SIZE}
          ${KAVRO_VDSO_IMAGE} ${KAVRO_VDSO_HEADER} ${KAVRO_VDSO_ASM}
  DEPENDS vdso2c ${KAVRO_VDSO_OUT}/vdso32.so VERBATIM)
add_custom_target(vdso32-image DEPENDS ${KAVRO_VDSO_IMAGE} ${KAVRO_VDSO_HEADER} ${KAVRO_VDSO_ASM})

target_sources(kavro_kernel_objs PRIVATE ${KAVRO_VDSO_ASM} ${KAVRO_VDSO_HEADER})
set_source_files_properties(${KAVRO_VDSO_ASM} PROPERTIES OBJECT_DEPENDS ${KAVRO_VDSO_IMAGE})
add_dependencies(kavro_kernel_objs vdso32-image)
