// Pipes: a ring of page-sized buffers shared by the files of its two ends.
#pragma once

#include <kavro/mutex.h>
#include <kavro/wait.h>

struct file;

struct pipe_info;
struct pipe_buf;

// What a buffer's page is and how it is kept: every buffer of a ring has one.
struct pipe_buf_operations {
	// 0 when the data may be used, else an error (-61: the page was truncated).
	int (*confirm)(struct pipe_info *pipe, struct pipe_buf *buf);
	void (*release)(struct pipe_info *pipe, struct pipe_buf *buf);
	bool (*try_steal)(struct pipe_info *pipe, struct pipe_buf *buf);
	// Takes another reference to the page; false when it cannot.
	bool (*get)(struct pipe_info *pipe, struct pipe_buf *buf);
};

// One ring slot. The page is a whole page from the page allocator.
struct pipe_buf {
	char *page;
	unsigned int offset;
	unsigned int len;
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_word;
};
constexpr unsigned int PIPE_BUF_FLAG_LRU = 0x01;
constexpr unsigned int PIPE_BUF_FLAG_ATOMIC = 0x02;
constexpr unsigned int PIPE_BUF_FLAG_GIFT = 0x04;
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

inline bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
	return pipe_occupancy(head, tail) >= limit;
}
inline struct pipe_buf *pipe_buf_at(struct pipe_info *pipe, unsigned int pos)
{
	return &pipe->bufs[pos & (pipe->ring_size - 1)];
}

// The buffers of ordinary pipe writes.
extern const struct pipe_buf_operations anon_pipe_buf_ops;
bool generic_pipe_buf_get(struct pipe_info *pipe, struct pipe_buf *buf);
void generic_pipe_buf_release(struct pipe_info *pipe, struct pipe_buf *buf);
bool generic_pipe_buf_try_steal(struct pipe_info *pipe, struct pipe_buf *buf);
// Gives up a buffer's page and empties its slot.
inline void pipe_buf_release(struct pipe_info *pipe, struct pipe_buf *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
}
inline int pipe_buf_confirm(struct pipe_info *pipe, struct pipe_buf *buf)
{
	return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}
// A page for a new buffer: the spare one if there is one; null without memory.
char *pipe_new_page(struct pipe_info *pipe);

// Locking and waiting; the waits drop the pipe's mutex while they sleep.
void pipe_lock(struct pipe_info *pipe);
void pipe_unlock(struct pipe_info *pipe);
void pipe_double_lock(struct pipe_info *a, struct pipe_info *b);
void pipe_wait_readable(struct pipe_info *pipe);
void pipe_wait_writable(struct pipe_info *pipe);
// Creates a pipe that no file refers to; null without memory.
struct pipe_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_info *pipe);

constexpr unsigned int PIPE_DEF_BUFFERS = 16;
constexpr unsigned int PIPE_PAGE_SIZE = 4096;
extern unsigned int pipe_max_size;

// The pipe behind a pipe file, or null.
struct pipe_info *get_pipe_info(struct file *file);
unsigned int round_pipe_size(unsigned long size);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
