// Splice: moving data between files and pipes through the pipe ring.
#pragma once

#include <kavro/types.h>
#include <kavro/uio.h>

struct file;
struct pipe_info;
struct pipe_buf;

constexpr unsigned int SPLICE_F_MOVE = 0x1;
constexpr unsigned int SPLICE_F_NONBLOCK = 0x2;
constexpr unsigned int SPLICE_F_MORE = 0x4;
constexpr unsigned int SPLICE_F_GIFT = 0x8;
constexpr unsigned int SPLICE_F_ALL = 0xf;


// The description an actor gets of one transfer out of a pipe.
struct splice_desc {
	size_t total_len;
	unsigned int len;
	unsigned int flags;
	union {
		void *userptr;
		struct file *file;
		void *data;
	} u;
	void (*splice_eof)(struct splice_desc *sd);
	s64 pos;
	s64 *opos;
	size_t num_spliced;
	bool need_wakeup;
};
using splice_actor = int (*)(struct pipe_info *pipe, struct pipe_buf *buf, struct splice_desc *sd);

// The generic file sides: a read through read_iter into fresh pipe pages,
// and a write of the pipe's buffers through write_iter.
ssize_t copy_splice_read(struct file *in, s64 *ppos, struct pipe_info *pipe, size_t len, unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_info *pipe, struct file *out, s64 *ppos, size_t len,
			       unsigned int flags);
ssize_t do_splice_read(struct file *in, s64 *ppos, struct pipe_info *pipe, size_t len, unsigned int flags);
ssize_t vfs_splice_read(struct file *in, s64 *ppos, struct pipe_info *pipe, size_t len, unsigned int flags);
ssize_t splice_file_to_pipe(struct file *in, struct pipe_info *opipe, s64 *offset, size_t len, unsigned int flags);
// Feeds the pipe's buffers to an actor (pipe locked by the caller).
ssize_t __splice_from_pipe(struct pipe_info *pipe, struct splice_desc *sd, splice_actor actor);
ssize_t splice_from_pipe(struct pipe_info *pipe, struct file *out, s64 *ppos, size_t len, unsigned int flags,
			 splice_actor actor);
// Appends a buffer; its length, or -32 without readers, -11 when full.
ssize_t add_to_pipe(struct pipe_info *pipe, struct pipe_buf *buf);
long do_splice(struct file *in, s64 *off_in, struct file *out, s64 *off_out, size_t len, unsigned int flags);
