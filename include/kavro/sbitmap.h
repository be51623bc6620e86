// Scalable bitmaps for allocating small integers (tags) from many
// processors at once, and tag queues whose users sleep until a tag is freed.
//
// The bits are spread over words on their own cache lines; each processor
// starts its search where it last succeeded; a freed bit is first recorded
// in the word's cleared mask and merged back in bulk. A bit is free when it
// is clear in word or set in cleared.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/gfp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct seq_file;

// One word of bits; word and cleared sit on separate cache lines.
struct sb_word {
	unsigned long word;
	unsigned long pad0[15];
	unsigned long cleared;
	spinlock_word merge_lock;
	unsigned long pad1[14];
};
static_assert(sizeof(struct sb_word) == 128);

struct sbitmap {
	unsigned int depth;
	unsigned int shift; // log2 of the bits per word
	unsigned int map_nr;
	bool round_robin;
	struct sb_word *map;
	unsigned int *alloc_hint; // per processor; null when not requested
	unsigned int map_alloc_nr; // word records allocated: the largest map_nr
};

constexpr unsigned int SBQ_WAIT_QUEUES = 8;
constexpr unsigned int SBQ_WAKE_BATCH = 8;

struct sbq_wait_state {
	struct wait_queue_head wait;
	unsigned long pad[13];
};
static_assert(sizeof(struct sbq_wait_state) == 64);

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int wake_batch;
	atomic_t wake_index;
	struct sbq_wait_state *ws;
	atomic_t ws_active;
	unsigned int min_shallow_depth;
	atomic_t freed_count;
	atomic_t woken_count;
};

// A waiter, and the queue it is counted in (null when not counted).
struct sbq_wait_entry {
	struct wait_entry wait;
	struct sbitmap_queue *sbq;
};

inline unsigned int SB_NR_TO_INDEX(const struct sbitmap *sb, unsigned int bitnr) { return bitnr >> sb->shift; }
inline unsigned int SB_NR_TO_BIT(const struct sbitmap *sb, unsigned int bitnr)
{
	return bitnr & ((1U << sb->shift) - 1U);
}

// The number of bits of word index: 2^shift, less for the last word.
inline unsigned int __map_depth(const struct sbitmap *sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1U << sb->shift;
}

// shift < 0 picks one; 0, -EINVAL (more than 32 bits per word), -ENOMEM.
int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
// A free bit, now set, or -1.
int sbitmap_get(struct sbitmap *sb);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set);
unsigned int sbitmap_weight(const struct sbitmap *sb);
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);

// Frees a bit through the word's cleared mask.
inline void sbitmap_deferred_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared);
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
// A mask of up to nr_tags consecutive bits allocated together, the first
// one's number in *offset; 0 when none.
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait_entry *sbq_wait, int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait_entry *sbq_wait);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait_entry *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait_entry *sbq_wait);

inline int sbitmap_queue_get(struct sbitmap_queue *sbq) { return __sbitmap_queue_get(sbq); }

// The wait queue to sleep on next, spreading waiters over the eight.
inline struct sbq_wait_state *sbq_wait_ptr(struct sbitmap_queue *sbq, atomic_t *wait_index)
{
	unsigned int i = static_cast<unsigned int>(atomic_fetch_add(1, wait_index)) % SBQ_WAIT_QUEUES;
	return &sbq->ws[i];
}
