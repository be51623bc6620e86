// Services the boot command line calls before their subsystems exist.
#include <kavro/boot_params.h>
#include <kavro/compiler.h>

// Stand-in until sysctl files exist: no boot parameter is a sysctl alias.
__weak bool sysctl_is_alias(char *param) { return false; }
