// The sysctl entries registered at start-up, found through /proc/sys.
#pragma once

struct ctl_table;

// The registered entry procname under path (as /proc/sys/<path>/<procname>
// shows it), or null.
const struct ctl_table *ktest_registered_sysctl(const char *path, const char *procname);
