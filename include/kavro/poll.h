// Poll tables: how a file's poll operation registers the caller on its
// wait queues.
#pragma once

struct file;
struct wait_queue_head;
struct poll_table_struct;

using poll_queue_proc = void (*)(struct file *file, struct wait_queue_head *wq, struct poll_table_struct *pt);

struct poll_table_struct {
	poll_queue_proc qproc;
	unsigned int key;
};
using poll_table = struct poll_table_struct;

// Registers the caller on wq through the table's queueing procedure; a
// table without one (a repeated pass) registers nothing.
inline void poll_wait(struct file *file, struct wait_queue_head *wq, poll_table *p)
{
	if (p && p->qproc && wq)
		p->qproc(file, wq, p);
}
