// The sysctl entries registered at start-up, found through /proc/sys.
#pragma once

struct ctl_table;

// The registered entry procname under path (as /proc/sys/<path>/<procname>
// shows it), or null.
const struct ctl_table *ktest_registered_sysctl(const char *path, const char *procname);

#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>

// Reads (write 0: into buf, zero-ended) or writes (the text in buf) the
// registered entry through its handler: the handler's result, -ENOENT
// when there is no such entry.
inline int ktest_sysctl_rw(const char *path, const char *procname, int write, char *buf, size_t size)
{
	const struct ctl_table *t = ktest_registered_sysctl(path, procname);
	if (!t)
		return -ENOENT;
	size_t len = write ? strlen(buf) : size - 1;
	loff_t pos = 0;
	if (!write)
		memset(buf, 0, size);
	return t->proc_handler(t, write, buf, &len, &pos);
}
