// Pipes: a ring of page-sized buffers shared by the files of its two ends.
#pragma once

#include <kavro/mutex.h>
#include <kavro/wait.h>

struct file;

// One ring slot.
struct pipe_buf {
	char *page;
	unsigned int offset;
	unsigned int len;
	unsigned int flags;
};
constexpr unsigned int PIPE_BUF_FLAG_PACKET = 0x08;
constexpr unsigned int PIPE_BUF_FLAG_CAN_MERGE = 0x10;

struct pipe_info {
	struct mutex mutex;
	struct wait_queue_head rd_wait, wr_wait;
	unsigned int head;      // write position, free-running
	unsigned int tail;      // read position, free-running
	unsigned int max_usage; // full when head - tail reaches it
	unsigned int ring_size; // a power of two
	unsigned int nr_accounted;
	unsigned int readers, writers, files;
	unsigned int r_counter, w_counter;
	bool poll_usage;        // polled once: every write wakes the readers
	char *tmp_page;         // one spare page for the next write
	struct pipe_buf *bufs;
};

constexpr unsigned int PIPE_DEF_BUFFERS = 16;
constexpr unsigned int PIPE_PAGE_SIZE = 4096;
extern unsigned int pipe_max_size;

// The pipe behind a pipe file, or null.
struct pipe_info *get_pipe_info(struct file *file);
unsigned int round_pipe_size(unsigned long size);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
