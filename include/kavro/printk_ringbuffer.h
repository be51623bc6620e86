// The kernel log's record store: a ring of fixed-size descriptors and a ring
// of variable-size text blocks, written and read without locks by any number
// of processors in any context. See kernel/printk/printk_ringbuffer.cpp.
#pragma once

#include <kavro/types.h>

// Device dictionary of a record: both texts are empty for other messages.
struct dev_printk_info {
	char subsystem[16];
	char device[48];
};

// A record's metadata, copied whole to readers.
struct printk_info {
	u64 seq;     // sequence number
	u64 ts_nsec; // time stamp in nanoseconds
	u16 text_len;
	u8 facility;
	u8 flags : 5; // LOG_NEWLINE, LOG_CONT
	u8 level : 3;
	u32 caller_id; // task id, or 0x80000000 + processor outside task context
	struct dev_printk_info dev_info;
};

struct prb_data_blk_lpos {
	u32 begin;
	u32 next;
};

struct prb_desc {
	u32 state_var; // bits 31..30: state, 29..0: id
	struct prb_data_blk_lpos text_blk_lpos;
};

struct prb_data_ring {
	u32 size_bits;
	char *data;
	u32 head_lpos;
	u32 tail_lpos;
};

struct prb_desc_ring {
	u32 count_bits;
	struct prb_desc *descs;
	struct printk_info *infos;
	u32 head_id;
	u32 tail_id;
	u32 finalized_upto_seq; // low half of the newest sequence known finalized
};

struct printk_ringbuffer {
	struct prb_desc_ring desc_ring;
	struct prb_data_ring text_data_ring;
	u32 fail;
};

// What a caller reads into or writes through: readers supply the buffers,
// writers get them pointed into the ring.
struct printk_record {
	struct printk_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

struct prb_reserved_entry {
	struct printk_ringbuffer *rb;
	unsigned long irqflags;
	u32 id;
	unsigned int text_space;
};

// Two copies of a 64-bit value selected by a counter, readable from any
// context (including NMI) while a writer updates it.
struct latched_seq {
	u32 seqcount;
	u64 val[2];
};

enum : u32 {
	PRB_DESC_ID_MASK = 0x3fffffff,
	PRB_DESC_STATE_SHIFT = 30,
	PRB_FAILED_LPOS = 1,     // text lost or not allocated
	PRB_EMPTY_LINE_LPOS = 3, // record holds an empty line
};

enum prb_desc_state : int {
	desc_miss = -1,
	desc_reserved = 0,
	desc_committed = 1,
	desc_finalized = 2,
	desc_reusable = 3,
};

constexpr u32 prb_desc_sv(u32 id, u32 state) { return (state << PRB_DESC_STATE_SHIFT) | (id & PRB_DESC_ID_MASK); }
// The id of the first descriptor: one before the one that the first record
// takes, chosen so the last slot is the valid starting tail.
constexpr u32 prb_initial_id(u32 count_bits) { return (0u - ((1u << count_bits) + 1)) & PRB_DESC_ID_MASK; }
constexpr u32 prb_initial_lpos(u32 size_bits) { return 0u - (1u << size_bits); }

inline void prb_rec_init_wr(struct printk_record *r, unsigned int text_buf_size)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = text_buf_size;
}
inline void prb_rec_init_rd(struct printk_record *r, struct printk_info *info, char *text_buf,
			    unsigned int text_buf_size)
{
	r->info = info;
	r->text_buf = text_buf;
	r->text_buf_size = text_buf_size;
}

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits,
	      struct prb_desc *descs, unsigned int descs_count_bits, struct printk_info *infos);

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb, struct printk_record *r);
bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb, struct printk_record *r,
			 u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reserved_entry *e);
void prb_final_commit(struct prb_reserved_entry *e);
inline unsigned int prb_record_text_space(const struct prb_reserved_entry *e) { return e->text_space; }

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count);
u64 prb_first_seq(struct printk_ringbuffer *rb);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);
u64 prb_next_reserve_seq(struct printk_ringbuffer *rb);

// The array bytes a text block position consumes (the wasted tail of a
// wrapping block counts); 0 for records without text.
unsigned int prb_space_used(const struct prb_data_ring *data_ring, const struct prb_data_blk_lpos *blk);

void latched_seq_write(struct latched_seq *ls, u64 val);
u64 latched_seq_read(const struct latched_seq *ls);

// Walks the readable records from a sequence number on.
#define prb_for_each_record(from, rb, s, r) \
	for ((s) = (from); prb_read_valid(rb, s, r); (s) = (r)->info->seq + 1)
#define prb_for_each_info(from, rb, s, i, lc) \
	for ((s) = (from); prb_read_valid_info(rb, s, i, lc); (s) = (i)->seq + 1)
