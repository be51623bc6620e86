// epoll services before epoll exists.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/eventpoll.h>

// Stand-in until epoll exists: no file is an epoll instance.
__weak struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff)
{
	return ERR_PTR<struct file>(-EINVAL);
}
