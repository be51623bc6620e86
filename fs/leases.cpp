// File leases: the lease records on an inode's lock context and their
// removal when the holding file goes.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include "locks_internal.h"

namespace {

struct kmem_cache *filelease_cache;

} // namespace

void filelease_init(void)
{
	filelease_cache = kmem_cache_create("file_lease_cache", sizeof(struct file_lease), 0, SLAB_PANIC, nullptr);
}

void locks_free_lease(struct file_lock_core *flc)
{
	kmem_cache_free(filelease_cache, container_of(flc, struct file_lease, c));
}

int lease_target_type(struct file_lease *fl)
{
	if (fl->c.flc_flags & LK_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->c.flc_flags & LK_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->c.flc_type;
}

int lease_modify(struct file_lease *fl, int arg, struct list_head *dispose)
{
	if (arg > F_UNLCK || arg < 0)
		return -EINVAL;
	fl->c.flc_type = static_cast<unsigned char>(arg);
	if (arg == F_RDLCK)
		fl->c.flc_flags &= ~LK_DOWNGRADE_PENDING;
	if (arg == F_UNLCK)
		fl->c.flc_flags &= ~(LK_DOWNGRADE_PENDING | LK_UNLOCK_PENDING);
	locks_wake_up_blocks(&fl->c);
	if (arg == F_UNLCK) {
		struct file *filp = fl->c.flc_file;
		fasync_helper(0, filp, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		if (dispose) {
			locks_delete_lock(&fl->c, dispose);
		} else {
			list_del_init(&fl->c.flc_list);
			locks_wake_up_blocks(&fl->c);
			locks_free_lease(&fl->c);
		}
	}
	return 0;
}

void locks_remove_lease(struct file *filp, struct file_lock_context *ctx)
{
	if (list_empty(&ctx->flc_lease))
		return;
	LIST_HEAD(dispose);
	spin_lock(&ctx->flc_lock);
	struct list_head *pos = ctx->flc_lease.next;
	while (pos != &ctx->flc_lease) {
		struct file_lease *fl = container_of(pos, struct file_lease, c.flc_list);
		pos = pos->next;
		if (fl->c.flc_file == filp)
			lease_modify(fl, F_UNLCK, &dispose);
	}
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
}
