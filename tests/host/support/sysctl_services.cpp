// What host tests of code that registers sysctl tables or reads the boot
// command line need of the sysctl files: tables are accepted and not kept,
// and no word is a sysctl alias.
#include <kavro/boot_params.h>
#include <kavro/compiler.h>
#include <kavro/sysctl.h>

__weak void __register_sysctl_init(const char *, const struct ctl_table *, const char *, size_t) {}

__weak bool sysctl_is_alias(char *param) { return false; }
