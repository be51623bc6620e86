// The character-device registry before the open-file layer exists.
#include <kavro/cdev.h>
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/slab.h>

// Stand-in until the character-device registry exists: nothing can be opened by number, so every range is free.
__weak int register_chrdev_region(kdev_t first, unsigned int count, const char *name) { return 0; }

// Stand-in until the character-device registry exists: majors are handed out downwards from 254, never reused.
__weak int alloc_chrdev_region(kdev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	static unsigned int next_major = 254;
	if (next_major == 0)
		return -EBUSY;
	*dev = MKDEV(next_major--, baseminor);
	return 0;
}

// Stand-in until the character-device registry exists: no range was recorded.
__weak void unregister_chrdev_region(kdev_t first, unsigned int count) {}

// Stand-in until the character-device registry exists: a bare record.
__weak struct cdev *cdev_alloc()
{
	auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
	if (p)
		INIT_LIST_HEAD(&p->list);
	return p;
}

// Stand-in until the character-device registry exists: fills the record.
__weak void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	INIT_LIST_HEAD(&cdev->list);
	cdev->ops = fops;
}

// Stand-in until the character-device registry exists: the numbers are remembered in the record only.
__weak int cdev_add(struct cdev *p, kdev_t dev, unsigned int count)
{
	p->dev = dev;
	p->count = count;
	return 0;
}

// Stand-in until the character-device registry exists: frees a record cdev_alloc made.
__weak void cdev_del(struct cdev *p) { kfree(p); }
