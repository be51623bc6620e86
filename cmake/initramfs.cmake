# Initial RAM file systems: cpio archives in the new ASCII format, packed by
# the host tool mkcpio (scripts/mkcpio.cpp) from a list of entries.
#
# kavro_initramfs(NAME name [GZIP] ENTRIES line...)
#   Builds ${CMAKE_BINARY_DIR}/initramfs/<name>.cpio (.cpio.gz with GZIP,
#   compressed by the host's gzip) and a target initramfs-<name>; the
#   variable KAVRO_INITRAMFS_<name> names the file. Each entry is one line of
#   mkcpio's list, and may use generator expressions:
#     "dir /proc 0755"
#     "file /bin/hello $<TARGET_FILE:user-hello> 0755"
#     "node /dev/console c 5 1 0600"
#     "symlink /bin/sh /bin/busybox"
#   The archive is rebuilt when a file it carries changes.

add_executable(mkcpio ${CMAKE_SOURCE_DIR}/scripts/mkcpio.cpp)
set_target_properties(mkcpio PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
target_compile_options(mkcpio PRIVATE -Wall -Wextra -Werror)
find_program(KAVRO_GZIP gzip REQUIRED)

# The entries every Kavro initramfs starts with.
set(KAVRO_INITRAMFS_BASE
  "dir /dev 0755" "node /dev/console c 5 1 0600" "node /dev/null c 1 3 0666"
  "node /dev/zero c 1 5 0666" "node /dev/full c 1 7 0666" "node /dev/random c 1 8 0666"
  "node /dev/urandom c 1 9 0666" "node /dev/tty c 5 0 0666" "node /dev/ttyS0 c 4 64 0600"
  "node /dev/ptmx c 5 2 0666"
  "dir /proc 0555" "dir /sys 0555" "dir /tmp 01777" "dir /root 0700")

function(kavro_initramfs)
  cmake_parse_arguments(R "GZIP" "NAME" "ENTRIES" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/initramfs)
  set(list ${dir}/${R_NAME}.list)
  set(cpio ${dir}/${R_NAME}.cpio)
  string(JOIN "\n" text ${R_ENTRIES})
  file(GENERATE OUTPUT ${list} CONTENT "${text}\n")
  # A carried file is a dependency; a target's file also makes the target one.
  set(deps mkcpio ${list})
  foreach(e ${R_ENTRIES})
    if(e MATCHES "^file +[^ ]+ +([^ ]+)")
      set(host "${CMAKE_MATCH_1}")
      list(APPEND deps "${host}")
      if(host MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
        list(APPEND deps ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  add_custom_command(OUTPUT ${cpio}
    COMMAND mkcpio -o ${cpio} ${list}
    DEPENDS ${deps} VERBATIM)
  set(out ${cpio})
  if(R_GZIP)
    set(out ${cpio}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND sh -c "'${KAVRO_GZIP}' -n -9 -c '${cpio}' > '${out}'"
      DEPENDS ${cpio} VERBATIM)
  endif()
  add_custom_target(initramfs-${R_NAME} ALL DEPENDS ${out})
  set(KAVRO_INITRAMFS_${R_NAME} ${out} PARENT_SCOPE)
endfunction()

# The default initial RAM file system: Debian's busybox-static for i386,
# unmodified (fetched by scripts/install-deps.sh), with every applet linked
# to it, and scripts/initramfs/init, which mounts /proc, /sys, /dev/pts and
# /tmp and starts sh on the console. Built as initramfs/busybox.cpio.gz.
if(EXISTS ${KAVRO_BUSYBOX})
  # ("[" and "[[" are left out: brackets do not survive a CMake list.)
  execute_process(COMMAND ${QEMU_I386} ${KAVRO_BUSYBOX} --list-full
                  COMMAND grep -v -e "[][]" -e "^bin/busybox$"
                  OUTPUT_VARIABLE applets RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the applets of ${KAVRO_BUSYBOX}")
  endif()
  string(REPLACE "\n" ";" applets "${applets}")
  set(KAVRO_BUSYBOX_APPLETS ${applets})
  set(entries ${KAVRO_INITRAMFS_BASE}
    "file /bin/busybox ${KAVRO_BUSYBOX} 0755"
    "file /init ${CMAKE_SOURCE_DIR}/scripts/initramfs/init 0755")
  foreach(a ${applets})
    list(APPEND entries "symlink /${a} /bin/busybox")
  endforeach()
  kavro_initramfs(NAME busybox GZIP ENTRIES ${entries})
  add_test(NAME tools.initramfs-busybox
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/test-initramfs-busybox.sh
            ${KAVRO_INITRAMFS_busybox} ${QEMU_I386})
endif()

# The packer checked against Debian's cpio, which must read back every
# member as it was.
add_test(NAME tools.mkcpio
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/test-mkcpio.sh $<TARGET_FILE:mkcpio>)

# Archives for the start-up checks of the initial RAM file system
# (tests/kernel/suites-initramfs.cmake and the suites that end start-up
# without a working first program):
#   noinit: the usual skeleton and an /init that is no program (also
#           bzip2-compressed);
#   odc:    an archive in the old portable format, which the kernel refuses;
#   xz:     an xz-compressed archive, a method the kernel does not have.
file(WRITE ${CMAKE_BINARY_DIR}/initramfs/not-a-program "this is not a program\n")
kavro_initramfs(NAME noinit ENTRIES ${KAVRO_INITRAMFS_BASE}
  "file /init ${CMAKE_BINARY_DIR}/initramfs/not-a-program 0755")
# noinit.cpio.bz2: the same, bzip2-compressed.
find_program(KAVRO_BZIP2 bzip2)
if(KAVRO_BZIP2)
  set(KAVRO_INITRAMFS_noinit_bz2 ${CMAKE_BINARY_DIR}/initramfs/noinit.cpio.bz2)
  add_custom_command(OUTPUT ${KAVRO_INITRAMFS_noinit_bz2}
    COMMAND sh -c "'${KAVRO_BZIP2}' -9 -c '${KAVRO_INITRAMFS_noinit}' > '${KAVRO_INITRAMFS_noinit_bz2}'"
    DEPENDS ${KAVRO_INITRAMFS_noinit} VERBATIM)
  add_custom_target(initramfs-noinit-bz2 ALL DEPENDS ${KAVRO_INITRAMFS_noinit_bz2})
endif()
find_program(KAVRO_CPIO cpio)
find_program(KAVRO_XZ xz)
if(KAVRO_CPIO AND KAVRO_XZ)
  set(KAVRO_INITRAMFS_odc ${CMAKE_BINARY_DIR}/initramfs/odc.cpio)
  set(KAVRO_INITRAMFS_xz ${CMAKE_BINARY_DIR}/initramfs/noinit.cpio.xz)
  add_custom_command(OUTPUT ${KAVRO_INITRAMFS_odc}
    COMMAND sh -c "cd '${CMAKE_BINARY_DIR}/initramfs' && echo not-a-program | '${KAVRO_CPIO}' --quiet -o -H odc > odc.cpio"
    DEPENDS ${CMAKE_BINARY_DIR}/initramfs/not-a-program VERBATIM)
  add_custom_command(OUTPUT ${KAVRO_INITRAMFS_xz}
    COMMAND sh -c "'${KAVRO_XZ}' --check=crc32 -c '${KAVRO_INITRAMFS_noinit}' > '${KAVRO_INITRAMFS_xz}'"
    DEPENDS ${KAVRO_INITRAMFS_noinit} VERBATIM)
  add_custom_target(initramfs-refused ALL DEPENDS ${KAVRO_INITRAMFS_odc} ${KAVRO_INITRAMFS_xz})
endif()
