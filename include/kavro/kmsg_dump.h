// Reading the kernel log from panic and oops paths: dump clients register a
// callback and read records through an iterator.
#pragma once

#include <kavro/types.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_SHUTDOWN = 4,
	KMSG_DUMP_MAX = 5,
};

struct kmsg_dump_detail {
	enum kmsg_dump_reason reason;
	const char *description;
};

struct kmsg_dumper {
	struct kmsg_dumper *next;
	void (*dump)(struct kmsg_dumper *dumper, struct kmsg_dump_detail *detail);
	enum kmsg_dump_reason max_reason; // 0: the default limit
	bool registered;
};

// The window of records a dumper still has to read.
struct kmsg_dump_iter {
	u64 cur_seq;
	u64 next_seq;
};

int kmsg_dump_register(struct kmsg_dumper *dumper);
int kmsg_dump_unregister(struct kmsg_dumper *dumper);
void kmsg_dump_desc(enum kmsg_dump_reason reason, const char *desc);
inline void kmsg_dump(enum kmsg_dump_reason reason) { kmsg_dump_desc(reason, nullptr); }
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason);
void kmsg_dump_rewind(struct kmsg_dump_iter *iter);
bool kmsg_dump_get_line(struct kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out);

extern bool always_kmsg_dump;
