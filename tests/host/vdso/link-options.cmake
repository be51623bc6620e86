# The vDSO tests read the image the kernel carries, as built.
target_compile_definitions(${t} PRIVATE KAVRO_VDSO_IMAGE_FILE="${KAVRO_VDSO_IMAGE}"
                           KAVRO_VDSO_VERSION_CODE=${KAVRO_VERSION_CODE})
add_dependencies(${t} vdso32-image)
