// The kernel log's record store. Writers reserve a descriptor by moving the
// descriptor head with compare-and-exchange, allocate a text block by moving
// the data head, fill both and commit; old records are recycled by pushing
// the tails. Readers copy a record and accept the copy only when the
// descriptor still holds the same finalized record afterwards. Every state
// change is a compare-and-exchange on a 32-bit word: no locks, no waiting.
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/printk.h>
#include <kavro/printk_ringbuffer.h>
#include <kavro/string.h>

static_assert(sizeof(struct printk_ringbuffer) == 44);
static_assert(__builtin_offsetof(struct printk_ringbuffer, text_data_ring) == 24);
static_assert(__builtin_offsetof(struct printk_ringbuffer, fail) == 40);
static_assert(sizeof(struct prb_desc_ring) == 24);
static_assert(sizeof(struct prb_desc) == 12);
static_assert(sizeof(struct printk_info) == 88);
static_assert(__builtin_offsetof(struct printk_info, caller_id) == 20);
static_assert(__builtin_offsetof(struct printk_info, dev_info) == 24);
static_assert(sizeof(struct dev_printk_info) == 64);
static_assert(sizeof(struct prb_data_ring) == 16);
static_assert(sizeof(struct latched_seq) == 20);
static_assert(__builtin_offsetof(struct latched_seq, val) == 4);

namespace {
// A text block: the owning descriptor's id, then the text.
struct prb_data_block {
	u32 id;
	char data[];
};

inline u32 rb_load(const u32 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void rb_store(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
// Full-barrier compare-and-exchange; on failure *old holds the value seen.
inline bool rb_cmpxchg(u32 *p, u32 *old, u32 val)
{
	return __atomic_compare_exchange_n(p, old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

inline u32 desc_id(u32 sv) { return sv & PRB_DESC_ID_MASK; }
inline u32 desc_count(const prb_desc_ring *r) { return 1u << r->count_bits; }
inline u32 desc_index(const prb_desc_ring *r, u64 n) { return static_cast<u32>(n) & (desc_count(r) - 1); }
inline u32 desc_id_prev_wrap(const prb_desc_ring *r, u32 id) { return desc_id(id - desc_count(r)); }
inline prb_desc *to_desc(prb_desc_ring *r, u64 n) { return &r->descs[desc_index(r, n)]; }
inline printk_info *to_info(prb_desc_ring *r, u64 n) { return &r->infos[desc_index(r, n)]; }

inline u32 data_size(const prb_data_ring *d) { return 1u << d->size_bits; }
inline u32 data_index(const prb_data_ring *d, u32 lpos) { return lpos & (data_size(d) - 1); }
inline u32 data_wraps(const prb_data_ring *d, u32 lpos) { return lpos >> d->size_bits; }
inline u32 data_wrap_start(const prb_data_ring *d, u32 lpos) { return lpos & ~(data_size(d) - 1); }
inline prb_data_block *to_block(prb_data_ring *d, u32 lpos)
{
	return reinterpret_cast<prb_data_block *>(d->data + data_index(d, lpos));
}
inline bool lpos_dataless(u32 lpos) { return lpos & 1u; }
inline bool blk_dataless(const prb_data_blk_lpos *b) { return lpos_dataless(b->begin) && lpos_dataless(b->next); }

constexpr u32 to_blk_size(u32 size) { return (size + sizeof(u32) + 3) & ~3u; }

// A text larger than the array minus one block header can never be stored.
bool data_check_size(const prb_data_ring *d, unsigned int size)
{
	if (size == 0)
		return true;
	if (size > data_size(d))
		return false;
	return to_blk_size(size) <= data_size(d) - sizeof(u32);
}

prb_desc_state get_desc_state(u32 id, u32 sv)
{
	if (id != desc_id(sv))
		return desc_miss;
	return static_cast<prb_desc_state>(sv >> PRB_DESC_STATE_SHIFT);
}

// Copies a descriptor's text position (and optionally its sequence number
// and caller) and reports the state read after the copy.
prb_desc_state desc_read(prb_desc_ring *r, u32 id, prb_desc *out, u64 *seq_out, u32 *caller_id_out)
{
	prb_desc *d = to_desc(r, id);
	printk_info *info = to_info(r, id);
	u32 sv = __atomic_load_n(&d->state_var, __ATOMIC_ACQUIRE);
	prb_desc_state st = get_desc_state(id, sv);

	if (st == desc_miss || st == desc_reserved)
		goto out;
	smp_rmb();
	if (out) {
		out->text_blk_lpos.begin = rb_load(&d->text_blk_lpos.begin);
		out->text_blk_lpos.next = rb_load(&d->text_blk_lpos.next);
	}
	if (seq_out)
		*seq_out = *static_cast<volatile u64 *>(&info->seq);
	if (caller_id_out)
		*caller_id_out = rb_load(&info->caller_id);
	smp_rmb();
	sv = __atomic_load_n(&d->state_var, __ATOMIC_ACQUIRE);
	st = get_desc_state(id, sv);
out:
	if (out)
		out->state_var = sv;
	return st;
}

void desc_make_reusable(prb_desc_ring *r, u32 id)
{
	u32 old = prb_desc_sv(id, desc_finalized);
	rb_cmpxchg(&to_desc(r, id)->state_var, &old, prb_desc_sv(id, desc_reusable));
}

// Makes every block from lpos_begin up to lpos_end reusable; fails at the
// first block whose record is unfinished or whose area was recycled.
bool data_make_reusable(printk_ringbuffer *rb, u32 lpos_begin, u32 lpos_end, u32 *lpos_out)
{
	prb_data_ring *d = &rb->text_data_ring;
	prb_desc_ring *r = &rb->desc_ring;
	prb_desc desc;

	while ((lpos_end - lpos_begin) - 1 < data_size(d)) {
		u32 id = rb_load(&to_block(d, lpos_begin)->id);
		switch (desc_read(r, id, &desc, nullptr, nullptr)) {
		case desc_miss:
		case desc_reserved:
		case desc_committed:
			return false;
		case desc_finalized:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			desc_make_reusable(r, id);
			break;
		case desc_reusable:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			break;
		}
		lpos_begin = desc.text_blk_lpos.next;
	}
	*lpos_out = lpos_begin;
	return true;
}

// Moves the data tail to at least lpos so that a block may end there.
bool data_push_tail(printk_ringbuffer *rb, u32 lpos)
{
	prb_data_ring *d = &rb->text_data_ring;
	u32 next_lpos;

	if (lpos_dataless(lpos))
		return true;
	u32 tail = __atomic_load_n(&d->tail_lpos, __ATOMIC_ACQUIRE);
	while ((lpos - tail) - 1 < data_size(d)) {
		if (!data_make_reusable(rb, tail, lpos, &next_lpos)) {
			smp_rmb();
			u32 now = __atomic_load_n(&d->tail_lpos, __ATOMIC_ACQUIRE);
			if (now == tail)
				return false;
			tail = now;
			continue;
		}
		if (rb_cmpxchg(&d->tail_lpos, &tail, next_lpos))
			break;
	}
	return true;
}

// Moves the descriptor tail one on from tail_id, recycling its text.
bool desc_push_tail(printk_ringbuffer *rb, u32 tail_id)
{
	prb_desc_ring *r = &rb->desc_ring;
	prb_desc desc;

	switch (desc_read(r, tail_id, &desc, nullptr, nullptr)) {
	case desc_miss:
		// One wrap behind: another writer is reserving it; anything
		// else: another writer pushed the tail already.
		return desc_id(desc.state_var) != desc_id_prev_wrap(r, tail_id);
	case desc_reserved:
	case desc_committed:
		return false;
	case desc_finalized:
		desc_make_reusable(r, tail_id);
		break;
	case desc_reusable:
		break;
	}
	if (!data_push_tail(rb, desc.text_blk_lpos.next))
		return false;

	prb_desc_state st = desc_read(r, desc_id(tail_id + 1), &desc, nullptr, nullptr);
	if (st == desc_finalized || st == desc_reusable) {
		u32 old = tail_id;
		rb_cmpxchg(&r->tail_id, &old, desc_id(tail_id + 1));
	} else {
		smp_rmb();
		if (__atomic_load_n(&r->tail_id, __ATOMIC_ACQUIRE) == tail_id)
			return false;
	}
	return true;
}

bool desc_reserve(printk_ringbuffer *rb, u32 *id_out)
{
	prb_desc_ring *r = &rb->desc_ring;
	u32 head = __atomic_load_n(&r->head_id, __ATOMIC_ACQUIRE);
	u32 id, prev_wrap;

	do {
		id = desc_id(head + 1);
		prev_wrap = desc_id_prev_wrap(r, id);
		smp_rmb();
		if (prev_wrap == __atomic_load_n(&r->tail_id, __ATOMIC_ACQUIRE)) {
			if (!desc_push_tail(rb, prev_wrap))
				return false;
		}
	} while (!rb_cmpxchg(&r->head_id, &head, id));

	prb_desc *d = to_desc(r, id);
	u32 prev = __atomic_load_n(&d->state_var, __ATOMIC_ACQUIRE);
	if (WARN_ON_ONCE(prev && get_desc_state(prev_wrap, prev) != desc_reusable))
		return false;
	if (WARN_ON_ONCE(!rb_cmpxchg(&d->state_var, &prev, prb_desc_sv(id, desc_reserved))))
		return false;
	*id_out = id;
	return true;
}

u32 get_next_lpos(const prb_data_ring *d, u32 lpos, u32 size)
{
	u32 next = lpos + size;
	if (data_wraps(d, lpos) == data_wraps(d, next))
		return next;
	// A block that would straddle the end starts over at index 0.
	return data_wrap_start(d, next) + size;
}

char *data_alloc(printk_ringbuffer *rb, unsigned int size, prb_data_blk_lpos *blk, u32 id)
{
	prb_data_ring *d = &rb->text_data_ring;

	if (size == 0) {
		blk->begin = PRB_EMPTY_LINE_LPOS;
		blk->next = PRB_EMPTY_LINE_LPOS;
		return nullptr;
	}
	size = to_blk_size(size);
	u32 begin = __atomic_load_n(&d->head_lpos, __ATOMIC_ACQUIRE);
	u32 next;
	do {
		next = get_next_lpos(d, begin, size);
		if (!data_push_tail(rb, next - data_size(d))) {
			blk->begin = PRB_FAILED_LPOS;
			blk->next = PRB_FAILED_LPOS;
			return nullptr;
		}
	} while (!rb_cmpxchg(&d->head_lpos, &begin, next));

	prb_data_block *b = to_block(d, begin);
	rb_store(&b->id, id);
	if (data_wraps(d, begin) != data_wraps(d, next)) {
		b = to_block(d, 0);
		rb_store(&b->id, id);
	}
	blk->begin = begin;
	blk->next = next;
	return b->data;
}

// Where a block's text lies and how long its data area is; nullptr for
// records without text and for positions that make no sense.
const char *get_data(prb_data_ring *d, const prb_data_blk_lpos *blk, unsigned int *size)
{
	static bool warned;
	prb_data_block *b;

	if (blk_dataless(blk)) {
		if (blk->begin == PRB_EMPTY_LINE_LPOS && blk->next == PRB_EMPTY_LINE_LPOS) {
			*size = 0;
			return "";
		}
		return nullptr;
	}
	if (data_wraps(d, blk->begin) == data_wraps(d, blk->next) && blk->begin < blk->next) {
		b = to_block(d, blk->begin);
		*size = blk->next - blk->begin;
	} else if (data_wraps(d, blk->begin + data_size(d)) == data_wraps(d, blk->next)) {
		b = to_block(d, 0);
		*size = data_index(d, blk->next);
	} else {
		goto bad;
	}
	if ((blk->begin & 3) || (blk->next & 3) || *size < sizeof(u32) || *size > data_size(d))
		goto bad;
	*size -= sizeof(u32);
	return b->data;
bad:
	if (!warned) {
		warned = true;
		WARN_ON_ONCE(1);
	}
	return nullptr;
}

// Grows the newest block in place (or into a wrapping block) to size.
char *data_realloc(printk_ringbuffer *rb, unsigned int size, prb_data_blk_lpos *blk, u32 id)
{
	prb_data_ring *d = &rb->text_data_ring;
	u32 head = __atomic_load_n(&d->head_lpos, __ATOMIC_ACQUIRE);

	if (head != blk->next)
		return nullptr;
	const bool wrapped = data_wraps(d, blk->begin) != data_wraps(d, blk->next);
	size = to_blk_size(size);
	u32 next = get_next_lpos(d, blk->begin, size);

	if (head - next < data_size(d)) {
		// The block does not grow.
		return (wrapped ? to_block(d, 0) : to_block(d, blk->begin))->data;
	}
	if (!data_push_tail(rb, next - data_size(d)))
		return nullptr;
	if (!rb_cmpxchg(&d->head_lpos, &head, next))
		return nullptr;

	prb_data_block *b = to_block(d, blk->begin);
	if (data_wraps(d, blk->begin) != data_wraps(d, next)) {
		prb_data_block *old = b;
		b = to_block(d, 0);
		rb_store(&b->id, id);
		if (!wrapped)
			memmove(b->data, old->data, (blk->next - blk->begin) - sizeof(u32));
	}
	blk->next = next;
	return b->data;
}

u64 ulseq_to_u64seq(printk_ringbuffer *rb, u32 ulseq)
{
	u64 first = prb_first_seq(rb);
	return first - static_cast<s32>(static_cast<u32>(first) - ulseq);
}

int desc_read_finalized_seq(prb_desc_ring *r, u32 id, u64 seq, prb_desc *out)
{
	u64 s = ~0ULL;
	prb_desc_state st = desc_read(r, id, out, &s, nullptr);

	if (st == desc_miss || st == desc_reserved || st == desc_committed || s != seq)
		return -EINVAL;
	if (st == desc_reusable ||
	    (out->text_blk_lpos.begin == PRB_FAILED_LPOS && out->text_blk_lpos.next == PRB_FAILED_LPOS))
		return -ENOENT;
	return 0;
}

unsigned int count_lines(const char *text, unsigned int len)
{
	unsigned int lines = 1;
	for (unsigned int i = 0; i < len; i++)
		lines += text[i] == '\n';
	return lines;
}

bool copy_data(prb_data_ring *d, const prb_data_blk_lpos *blk, u16 len, char *buf, unsigned int buf_size,
	       unsigned int *line_count)
{
	unsigned int size;

	if ((!buf || !buf_size) && !line_count)
		return true;
	const char *data = get_data(d, blk, &size);
	if (!data)
		return false;
	// A shorter data area means the slot was recycled under the reader;
	// the final state check throws the copy away.
	if (size < len)
		return false;
	size = len;
	if (buf && buf_size)
		memcpy(buf, data, size < buf_size ? size : buf_size);
	if (line_count)
		*line_count = count_lines(data, size);
	return true;
}

int prb_read(printk_ringbuffer *rb, u64 seq, printk_record *r, unsigned int *line_count)
{
	prb_desc_ring *ring = &rb->desc_ring;
	printk_info *info = to_info(ring, seq);
	prb_desc desc;
	u32 id = desc_id(__atomic_load_n(&to_desc(ring, seq)->state_var, __ATOMIC_ACQUIRE));

	int err = desc_read_finalized_seq(ring, id, seq, &desc);
	if (err || !r)
		return err;
	u16 len = __atomic_load_n(&info->text_len, __ATOMIC_RELAXED);
	if (r->info) {
		memcpy(r->info, info, sizeof(*r->info));
		len = r->info->text_len;
	}
	if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, len, r->text_buf, r->text_buf_size,
		       line_count))
		return -ENOENT;
	return desc_read_finalized_seq(ring, id, seq, &desc);
}

bool _prb_read_valid(printk_ringbuffer *rb, u64 *seq, printk_record *r, unsigned int *line_count)
{
	int err;

	while ((err = prb_read(rb, *seq, r, line_count))) {
		u64 tail = prb_first_seq(rb);
		if (*seq < tail) {
			*seq = tail;
		} else if (err == -ENOENT) {
			(*seq)++;
		} else {
			// Not there yet. A processor handling a panic will not
			// wait for a writer that may never finish.
			if (panic_on_this_cpu() && *seq + 1 < prb_next_reserve_seq(rb))
				(*seq)++;
			else
				return false;
		}
	}
	return true;
}

void desc_update_last_finalized(printk_ringbuffer *rb)
{
	prb_desc_ring *r = &rb->desc_ring;
	u64 old_seq = ulseq_to_u64seq(rb, __atomic_load_n(&r->finalized_upto_seq, __ATOMIC_ACQUIRE));

	for (;;) {
		u64 finalized = old_seq;
		u64 try_seq = finalized + 1;
		while (_prb_read_valid(rb, &try_seq, nullptr, nullptr)) {
			finalized = try_seq;
			try_seq++;
		}
		if (finalized == old_seq)
			return;
		u32 oldval = static_cast<u32>(old_seq);
		if (__atomic_compare_exchange_n(&r->finalized_upto_seq, &oldval, static_cast<u32>(finalized), false,
						__ATOMIC_RELEASE, __ATOMIC_RELAXED))
			return;
		old_seq = ulseq_to_u64seq(rb, oldval);
	}
}

void desc_make_final(printk_ringbuffer *rb, u32 id)
{
	u32 old = prb_desc_sv(id, desc_committed);
	if (rb_cmpxchg(&to_desc(&rb->desc_ring, id)->state_var, &old, prb_desc_sv(id, desc_finalized)))
		desc_update_last_finalized(rb);
}

void commit_as(prb_reserved_entry *e, u32 state)
{
	u32 old = prb_desc_sv(e->id, desc_reserved);
	WARN_ON_ONCE(!rb_cmpxchg(&to_desc(&e->rb->desc_ring, e->id)->state_var, &old, prb_desc_sv(e->id, state)));
	local_irq_restore(e->irqflags);
}

// Reopens the newest record when it is committed and this caller wrote it.
prb_desc *desc_reopen_last(prb_desc_ring *r, u32 caller_id, u32 *id_out)
{
	u32 id = __atomic_load_n(&r->head_id, __ATOMIC_ACQUIRE);
	prb_desc desc;
	u32 cid = 0;

	if (desc_read(r, id, &desc, nullptr, &cid) != desc_committed || cid != caller_id)
		return nullptr;
	prb_desc *d = to_desc(r, id);
	u32 old = prb_desc_sv(id, desc_committed);
	if (!rb_cmpxchg(&d->state_var, &old, prb_desc_sv(id, desc_reserved)))
		return nullptr;
	*id_out = id;
	return d;
}
} // namespace

unsigned int prb_space_used(const struct prb_data_ring *d, const struct prb_data_blk_lpos *blk)
{
	if (blk_dataless(blk))
		return 0;
	if (data_wraps(d, blk->begin) == data_wraps(d, blk->next))
		return data_index(d, blk->next) - data_index(d, blk->begin);
	return data_index(d, blk->next) + data_size(d) - data_index(d, blk->begin);
}

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int text_bits, struct prb_desc *descs,
	      unsigned int desc_bits, struct printk_info *infos)
{
	const u32 count = 1u << desc_bits;

	memset(descs, 0, count * sizeof(*descs));
	memset(infos, 0, count * sizeof(*infos));
	rb->desc_ring.count_bits = desc_bits;
	rb->desc_ring.descs = descs;
	rb->desc_ring.infos = infos;
	rb->desc_ring.head_id = prb_initial_id(desc_bits);
	rb->desc_ring.tail_id = prb_initial_id(desc_bits);
	rb->desc_ring.finalized_upto_seq = 0;
	rb->text_data_ring.size_bits = text_bits;
	rb->text_data_ring.data = text_buf;
	rb->text_data_ring.head_lpos = prb_initial_lpos(text_bits);
	rb->text_data_ring.tail_lpos = prb_initial_lpos(text_bits);
	rb->fail = 0;

	descs[count - 1].state_var = prb_desc_sv(prb_initial_id(desc_bits), desc_reusable);
	descs[count - 1].text_blk_lpos.begin = PRB_FAILED_LPOS;
	descs[count - 1].text_blk_lpos.next = PRB_FAILED_LPOS;
	infos[0].seq = -static_cast<u64>(count);
	infos[count - 1].seq = 0;
}

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb, struct printk_record *r)
{
	prb_desc_ring *ring = &rb->desc_ring;
	u32 id;

	if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
		goto fail;
	local_irq_save(e->irqflags);
	if (!desc_reserve(rb, &id)) {
		__atomic_fetch_add(&rb->fail, 1, __ATOMIC_RELAXED);
		local_irq_restore(e->irqflags);
		goto fail;
	}
	{
		prb_desc *d = to_desc(ring, id);
		printk_info *info = to_info(ring, id);
		u64 seq = info->seq;

		memset(info, 0, sizeof(*info));
		e->rb = rb;
		e->id = id;
		if (seq == 0 && desc_index(ring, id) != 0)
			info->seq = desc_index(ring, id);
		else
			info->seq = seq + desc_count(ring);
		// A newer record exists now: the previous one is complete.
		if (info->seq > 0)
			desc_make_final(rb, desc_id(id - 1));

		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
		if (r->text_buf_size && !r->text_buf) {
			prb_commit(e);
			goto fail;
		}
		r->info = info;
		e->text_space = prb_space_used(&rb->text_data_ring, &d->text_blk_lpos);
	}
	return true;
fail:
	memset(r, 0, sizeof(*r));
	return false;
}

bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb, struct printk_record *r,
			 u32 caller_id, unsigned int max_size)
{
	prb_desc_ring *ring = &rb->desc_ring;
	prb_data_ring *data = &rb->text_data_ring;
	unsigned int size;
	u32 id = 0;

	local_irq_save(e->irqflags);
	prb_desc *d = desc_reopen_last(ring, caller_id, &id);
	if (!d) {
		local_irq_restore(e->irqflags);
		goto fail_reopen;
	}
	{
		e->rb = rb;
		e->id = id;
		printk_info *info = to_info(ring, id);
		if (caller_id != info->caller_id)
			goto fail;

		if (blk_dataless(&d->text_blk_lpos)) {
			if (info->text_len != 0) {
				pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
				info->text_len = 0;
			}
			if (!data_check_size(data, r->text_buf_size) || r->text_buf_size > max_size)
				goto fail;
			r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
		} else {
			if (!get_data(data, &d->text_blk_lpos, &size))
				goto fail;
			if (info->text_len > size) {
				pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, size);
				info->text_len = size;
			}
			r->text_buf_size += info->text_len;
			if (!data_check_size(data, r->text_buf_size) || r->text_buf_size > max_size)
				goto fail;
			r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
		}
		if (r->text_buf_size && !r->text_buf)
			goto fail;
		r->info = info;
		e->text_space = prb_space_used(data, &d->text_blk_lpos);
		return true;
	}
fail:
	// Committed again, so what it held stays readable.
	prb_commit(e);
fail_reopen:
	memset(r, 0, sizeof(*r));
	return false;
}

void prb_commit(struct prb_reserved_entry *e)
{
	prb_desc_ring *ring = &e->rb->desc_ring;

	commit_as(e, desc_committed);
	// A newer record was reserved meanwhile: nobody extends this one.
	if (__atomic_load_n(&ring->head_id, __ATOMIC_ACQUIRE) != e->id)
		desc_make_final(e->rb, e->id);
}

void prb_final_commit(struct prb_reserved_entry *e)
{
	commit_as(e, desc_finalized);
	desc_update_last_finalized(e->rb);
}

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r)
{
	return _prb_read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count)
{
	printk_record r;
	prb_rec_init_rd(&r, info, nullptr, 0);
	return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_seq(struct printk_ringbuffer *rb)
{
	prb_desc_ring *r = &rb->desc_ring;
	prb_desc desc;
	u64 seq = 0;

	for (;;) {
		u32 id = __atomic_load_n(&r->tail_id, __ATOMIC_ACQUIRE);
		prb_desc_state st = desc_read(r, id, &desc, &seq, nullptr);
		if (st == desc_finalized || st == desc_reusable)
			break;
		smp_rmb();
	}
	return seq;
}

u64 prb_first_valid_seq(struct printk_ringbuffer *rb)
{
	u64 seq = 0;
	if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
		return 0;
	return seq;
}

u64 prb_next_seq(struct printk_ringbuffer *rb)
{
	u64 seq = ulseq_to_u64seq(rb, __atomic_load_n(&rb->desc_ring.finalized_upto_seq, __ATOMIC_ACQUIRE));
	if (seq != 0)
		seq++;
	while (_prb_read_valid(rb, &seq, nullptr, nullptr))
		seq++;
	return seq;
}

u64 prb_next_reserve_seq(struct printk_ringbuffer *rb)
{
	prb_desc_ring *r = &rb->desc_ring;
	prb_desc desc;

	for (;;) {
		u64 last = ulseq_to_u64seq(rb, __atomic_load_n(&r->finalized_upto_seq, __ATOMIC_ACQUIRE));
		u32 head = __atomic_load_n(&r->head_id, __ATOMIC_ACQUIRE);
		u32 last_id = desc_id(__atomic_load_n(&to_desc(r, last)->state_var, __ATOMIC_ACQUIRE));
		if (desc_read_finalized_seq(r, last_id, last, &desc) == -EINVAL) {
			if (last != 0)
				continue;
			if (head == prb_initial_id(r->count_bits))
				return 0;
			last_id = desc_id(prb_initial_id(r->count_bits) + 1);
		}
		// Ids wrap at 30 bits: the distance is taken in that width.
		return last + desc_id(head - last_id) + 1;
	}
}

void latched_seq_write(struct latched_seq *ls, u64 val)
{
	__atomic_store_n(&ls->seqcount, ls->seqcount + 1, __ATOMIC_RELAXED);
	smp_wmb();
	ls->val[0] = val;
	smp_wmb();
	__atomic_store_n(&ls->seqcount, ls->seqcount + 1, __ATOMIC_RELAXED);
	smp_wmb();
	ls->val[1] = val;
}

u64 latched_seq_read(const struct latched_seq *ls)
{
	u32 seq;
	u64 val;
	do {
		seq = __atomic_load_n(&ls->seqcount, __ATOMIC_ACQUIRE);
		val = ls->val[seq & 1];
		smp_rmb();
	} while (seq != __atomic_load_n(&ls->seqcount, __ATOMIC_ACQUIRE));
	return val;
}
