// Services that the kernel library's text services call before their owning
// subsystems exist. Every definition is weak, so the real one replaces it
// when it is linked in; each does the least that keeps its callers correct.
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/page.h>

// Stand-in until the module loader exists: everything is built in, so every reference succeeds.
__weak bool try_module_get(struct module *mod)
{
	return true;
}

// Stand-in until the module loader exists: built-in code keeps no references.
__weak void module_put(struct module *mod)
{
}

// Stand-in until the module loader exists: this kernel loads no module files, so no request succeeds.
__weak int __request_module(bool wait, const char *fmt, ...)
{
	return -ENOENT;
}


