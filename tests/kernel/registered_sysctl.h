// The sysctl tables start-up registered, as the start-up suite keeps them.
#pragma once

struct ctl_table;

// The registered entry procname under path, or null.
const struct ctl_table *ktest_registered_sysctl(const char *path, const char *procname);
