// Scalable bitmaps and tag queues.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/math.h>
#include <kavro/percpu.h>
#include <kavro/random.h>
#include <kavro/sbitmap.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>

namespace {

// The low n bits of a word (n up to 32).
constexpr unsigned long low_mask(unsigned int n) { return n >= BITS_PER_LONG ? ~0UL : (1UL << n) - 1; }

// Spread small bitmaps over several words (at least 4 bits each) so that
// processors allocate in different cache lines.
unsigned int sbitmap_calculate_shift(unsigned int depth)
{
	unsigned int bits_per_word = BITS_PER_LONG;

	if (depth >= 4) {
		while ((4U << ilog2(bits_per_word)) > depth)
			bits_per_word >>= 1;
	}
	return ilog2(bits_per_word);
}

int init_alloc_hint(struct sbitmap *sb, gfp_t flags)
{
	unsigned int depth = sb->depth;
	unsigned int cpu;

	sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
	if (!sb->alloc_hint)
		return -ENOMEM;
	if (depth && !sb->round_robin) {
		for_each_possible_cpu(cpu)
			*per_cpu_ptr(sb->alloc_hint, cpu) = get_random_u32_below(depth);
	}
	return 0;
}

unsigned int update_alloc_hint_before_get(struct sbitmap *sb, unsigned int depth)
{
	unsigned int *hintp = this_cpu_ptr(sb->alloc_hint);
	unsigned int hint = READ_ONCE(*hintp);

	if (unlikely(hint >= depth)) {
		hint = depth ? get_random_u32_below(depth) : 0;
		WRITE_ONCE(*hintp, hint);
	}
	return hint;
}

void update_alloc_hint_after_get(struct sbitmap *sb, unsigned int depth, unsigned int hint, int nr)
{
	unsigned int *hintp = this_cpu_ptr(sb->alloc_hint);

	if (nr == -1) {
		// The map is full: a hint would not help.
		WRITE_ONCE(*hintp, 0);
	} else if (static_cast<unsigned int>(nr) == hint || unlikely(sb->round_robin)) {
		// Only move a hint that was used.
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		WRITE_ONCE(*hintp, hint);
	}
}

// Merges the cleared bits of a word into it. Without any, reports whether
// the word has a free bit within depth (at or above alloc_hint when not
// wrapping), so that a failed search is only repeated when it can succeed.
bool sbitmap_deferred_clear(struct sb_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
	unsigned long flags, mask;
	bool ret;

	spin_lock_irqsave(&map->merge_lock, flags);
	if (!map->cleared) {
		if (!depth) {
			ret = false;
		} else {
			unsigned long word_mask = low_mask(depth);

			if (!wrap && alloc_hint)
				word_mask &= ~low_mask(alloc_hint);
			ret = (READ_ONCE(map->word) & word_mask) != word_mask;
		}
	} else {
		mask = xchg(&map->cleared, 0UL);
		__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
		ret = true;
	}
	spin_unlock_irqrestore(&map->merge_lock, flags);
	return ret;
}

int __sbitmap_get_word(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
	unsigned int nr;

	// Wrapping only means something when not starting from 0.
	wrap = wrap && hint;
	for (;;) {
		nr = find_next_zero_bit(word, depth, hint);
		if (unlikely(nr >= depth)) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		if (!test_and_set_bit_lock(nr, word))
			break;
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
	return nr;
}

int sbitmap_find_bit_in_word(struct sb_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
	int nr;

	do {
		nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
		if (nr != -1)
			break;
	} while (sbitmap_deferred_clear(map, depth, alloc_hint, wrap));
	return nr;
}

// The bits of word index that a shallow depth leaves usable: its share of
// the shallow depth, the remainder going to the first words.
unsigned int map_depth_with_shallow(const struct sbitmap *sb, unsigned int index, unsigned long shallow_depth)
{
	unsigned int word_depth = __map_depth(sb, index);

	if (shallow_depth >= sb->depth)
		return word_depth;
	u32 product = word_depth * static_cast<u32>(shallow_depth);
	unsigned int shallow_word_depth = product / sb->depth;
	unsigned int remainder = product % sb->depth;
	if (remainder >= (index + 1) * word_depth)
		shallow_word_depth++;
	return shallow_word_depth;
}

int sbitmap_find_bit(struct sbitmap *sb, unsigned long shallow_depth, unsigned int index, unsigned int alloc_hint,
		     bool wrap)
{
	int nr = -1;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned int depth = map_depth_with_shallow(sb, index, shallow_depth);

		if (depth)
			nr = sbitmap_find_bit_in_word(&sb->map[index], depth, alloc_hint, wrap);
		if (nr != -1) {
			nr += index << sb->shift;
			break;
		}
		// The start bit applies to the first word only.
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return nr;
}

unsigned int sbq_calc_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	return clamp_val(min(depth, sbq->min_shallow_depth) / SBQ_WAIT_QUEUES, 1U, SBQ_WAKE_BATCH);
}

void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);

	if (sbq->wake_batch != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void sbitmap_update_cpu_hint(struct sbitmap *sb, unsigned int cpu, unsigned int tag)
{
	if (likely(!sb->round_robin && tag < sb->depth && cpu < NR_CPUS))
		WRITE_ONCE(*per_cpu_ptr(sb->alloc_hint, cpu), tag);
}

void sb_seq_putc(struct seq_file *m, char c) { seq_write(m, &c, 1); }

void emit_byte(struct seq_file *m, unsigned int offset, u8 byte)
{
	if ((offset & 0xf) == 0) {
		if (offset != 0)
			sb_seq_putc(m, '\n');
		seq_printf(m, "%08x:", offset);
	}
	if ((offset & 0x1) == 0)
		sb_seq_putc(m, ' ');
	seq_printf(m, "%02x", byte);
}

} // namespace

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint)
{
	if (shift < 0)
		shift = sbitmap_calculate_shift(depth);
	if (shift > 5)
		return -EINVAL; // more than 32 bits per word

	unsigned int bits_per_word = 1U << shift;

	sb->shift = shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
	sb->map_alloc_nr = sb->map_nr;
	sb->round_robin = round_robin;
	sb->map = nullptr;
	sb->alloc_hint = nullptr;

	// Hints exist whatever the depth, so that the bitmap can be used and
	// freed like any other.
	if (alloc_hint && init_alloc_hint(sb, flags))
		return -ENOMEM;
	if (!depth)
		return 0;

	sb->map = static_cast<struct sb_word *>(kvzalloc_node(sb->map_nr * sizeof(*sb->map), flags, node));
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++)
		spin_lock_init(&sb->map[i].merge_lock);
	return 0;
}

void sbitmap_free(struct sbitmap *sb)
{
	free_percpu(sb->alloc_hint);
	kvfree(sb->map);
	sb->alloc_hint = nullptr;
	sb->map = nullptr;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	unsigned int bits_per_word = 1U << sb->shift;

	// The word records were sized at initialisation; a larger depth
	// would run past them.
	if (WARN_ON_ONCE(DIV_ROUND_UP(depth, bits_per_word) > sb->map_alloc_nr))
		depth = sb->map_alloc_nr << sb->shift;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		sbitmap_deferred_clear(&sb->map[i], 0, 0, false);
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
}

int sbitmap_get(struct sbitmap *sb)
{
	unsigned int hint, depth, index;
	int nr;

	if (WARN_ON_ONCE(!sb->alloc_hint))
		return -1;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	index = SB_NR_TO_INDEX(sb, hint);
	// Round-robin allocation goes on strictly after the last bit; else the
	// hint only picks the word and the search starts at its first bit.
	nr = sbitmap_find_bit(sb, ~0UL, index, sb->round_robin ? SB_NR_TO_BIT(sb, hint) : 0, !sb->round_robin);
	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
	unsigned int hint, depth;
	int nr;

	if (WARN_ON_ONCE(!sb->alloc_hint))
		return -1;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	nr = sbitmap_find_bit(sb, shallow_depth, SB_NR_TO_INDEX(sb, hint), SB_NR_TO_BIT(sb, hint), true);
	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		if (sb->map[i].word & ~sb->map[i].cleared)
			return true;
	}
	return false;
}

unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
	unsigned int weight = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sb_word *word = &sb->map[i];
		unsigned long bits = set ? READ_ONCE(word->word) : READ_ONCE(word->cleared);

		weight += hweight_long(bits & low_mask(__map_depth(sb, i)));
	}
	return weight;
}

unsigned int sbitmap_weight(const struct sbitmap *sb)
{
	return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false);
}

void sbitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	seq_printf(m, "depth=%u\n", sb->depth);
	seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_printf(m, "cleared=%u\n", __sbitmap_weight(sb, false));
	seq_printf(m, "bits_per_word=%u\n", 1U << sb->shift);
	seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	u8 byte = 0;
	unsigned int byte_bits = 0;
	unsigned int offset = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
		unsigned int word_bits = __map_depth(sb, i);

		while (word_bits > 0) {
			unsigned int bits = min(8 - byte_bits, word_bits);

			byte |= (word & low_mask(bits)) << byte_bits;
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, offset, byte);
				byte = 0;
				byte_bits = 0;
				offset++;
			}
			word = bits < BITS_PER_LONG ? word >> bits : 0;
			word_bits -= bits;
		}
	}
	if (byte_bits) {
		emit_byte(m, offset, byte);
		offset++;
	}
	if (offset)
		sb_seq_putc(m, '\n');
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);

	if (ret)
		return ret;

	sbq->min_shallow_depth = ~0U;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->freed_count, 0);
	atomic_set(&sbq->woken_count, 0);

	sbq->ws = static_cast<struct sbq_wait_state *>(kzalloc(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags));
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++)
		init_waitqueue_head(&sbq->ws[i].wait);
	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
	if (!users)
		users = 1;
	unsigned int depth = (sbq->sb.depth + users - 1) / users;

	WRITE_ONCE(sbq->wake_batch, clamp_val(depth / SBQ_WAIT_QUEUES, 1U, SBQ_WAKE_BATCH));
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	return sbitmap_get(&sbq->sb);
}

unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned int hint, depth, index;

	if (unlikely(sb->round_robin) || nr_tags <= 0 || !sb->alloc_hint)
		return 0;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	index = SB_NR_TO_INDEX(sb, hint);

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		struct sb_word *map = &sb->map[index];
		unsigned int map_depth = __map_depth(sb, index);
		unsigned long val;

		sbitmap_deferred_clear(map, 0, 0, false);
		val = READ_ONCE(map->word);
		if ((val & low_mask(map_depth)) == low_mask(map_depth))
			goto next; // every bit in use

		{
			unsigned int nr = find_first_zero_bit(&val, map_depth);

			if (nr + nr_tags <= map_depth) {
				unsigned long get_mask = low_mask(nr_tags) << nr;

				while (!__atomic_compare_exchange_n(&map->word, &val, get_mask | val, false,
								    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
					;
				// Keep only the bits that were free.
				get_mask = (get_mask & ~val) >> nr;
				if (get_mask) {
					*offset = nr + (index << sb->shift);
					update_alloc_hint_after_get(sb, depth, hint, *offset + nr_tags - 1);
					return get_mask;
				}
			}
		}
next:
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

namespace {

void __sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	int wake_index = atomic_read(&sbq->wake_index);

	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		// Move on before looking at this queue, so that one queue need
		// not be emptied before the next gets a turn.
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
		if (waitqueue_active(&ws->wait)) {
			int woken = __wake_up(&ws->wait, TASK_NORMAL, nr, nullptr);

			if (woken == nr)
				break;
			nr -= woken;
		}
	}
	if (wake_index != atomic_read(&sbq->wake_index))
		atomic_set(&sbq->wake_index, wake_index);
}

} // namespace

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
	int woken;

	if (!atomic_read(&sbq->ws_active))
		return;

	atomic_add(nr, &sbq->freed_count);
	woken = atomic_read(&sbq->woken_count);
	do {
		if (static_cast<unsigned int>(atomic_read(&sbq->freed_count) - woken) < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->woken_count, &woken, woken + static_cast<int>(wake_batch)));

	__sbitmap_queue_wake_up(sbq, wake_batch);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	// A bit past the depth is not ours to free: it would be written
	// outside the word records.
	if (WARN_ON_ONCE(nr >= sbq->sb.depth))
		return;
	// Once cleared is set the bit may be handed out again: everything the
	// owner did with it must be visible first.
	smp_mb();
	sbitmap_deferred_clear_bit(&sbq->sb, nr);
	// Orders the freeing against the waiter check in the wake-up.
	smp_mb();
	sbitmap_queue_wake_up(sbq, 1);
	sbitmap_update_cpu_hint(&sbq->sb, cpu, nr);
}

void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;
	int freed = 0;

	if (nr_tags <= 0)
		return;
	smp_mb();
	for (int i = 0; i < nr_tags; i++) {
		const unsigned int tag = tags[i] - offset;
		unsigned long *this_addr;

		if (WARN_ON_ONCE(tag >= sb->depth))
			continue;
		// A batch goes straight to the words, not through cleared.
		this_addr = &sb->map[SB_NR_TO_INDEX(sb, tag)].word;
		if (!addr) {
			addr = this_addr;
		} else if (addr != this_addr) {
			__atomic_fetch_and(addr, ~mask, __ATOMIC_SEQ_CST);
			mask = 0;
			addr = this_addr;
		}
		mask |= 1UL << SB_NR_TO_BIT(sb, tag);
		freed++;
	}
	if (mask)
		__atomic_fetch_and(addr, ~mask, __ATOMIC_SEQ_CST);
	smp_mb();
	if (freed)
		sbitmap_queue_wake_up(sbq, freed);
	sbitmap_update_cpu_hint(sb, smp_processor_id(), tags[nr_tags - 1] - offset);
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	int wake_index;

	// Pairs with the barrier a waiter issues when it sets its task state.
	smp_mb();
	wake_index = atomic_read(&sbq->wake_index);
	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
}

void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m)
{
	bool first = true;
	unsigned int cpu;

	sbitmap_show(&sbq->sb, m);

	seq_printf(m, "alloc_hint={");
	for_each_possible_cpu(cpu) {
		if (!first)
			seq_printf(m, ", ");
		first = false;
		seq_printf(m, "%u", *per_cpu_ptr(sbq->sb.alloc_hint, cpu));
	}
	seq_printf(m, "}\n");

	seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));

	seq_printf(m, "ws={\n");
	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++)
		seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
	seq_printf(m, "}\n");

	seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait_entry *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

void sbitmap_del_wait_queue(struct sbq_wait_entry *sbq_wait)
{
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait_entry *sbq_wait, int state)
{
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait_entry *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}
