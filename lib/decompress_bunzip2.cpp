// bzip2 decoding in the decompressors' calling form: one stream ("BZh1" to
// "BZh9", its blocks and its end marker) read from a buffer, the output
// handed to a callback in blocks.
//
// Each block is undone in four steps: the Huffman-coded symbols give the
// move-to-front indices and zero runs, which give the transformed block;
// the inverse Burrows-Wheeler transform gives the run-length-coded bytes,
// whose runs of four equal bytes carry a count of further copies. The
// block's CRC and the stream's combined CRC are checked.
//
// Every count the stream carries is checked against its limit before it is
// used, so a damaged stream ends in an error and never writes outside the
// decoder's own arrays. Blocks marked "randomised" (written only by versions
// of the compressor before 0.9.5) are refused.
#include <kavro/crc32.h>
#include <kavro/decompress.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/types.h>
#include <kavro/vmalloc.h>

namespace {

constexpr int MAX_GROUPS = 6;
constexpr int MAX_ALPHA = 258;	   // 256 byte values, RUNA/RUNB less one, end of block
constexpr int MAX_CODE_LEN = 20;
constexpr int MAX_SELECTORS = 18002; // 900000 / 50 rounded up, plus slack
constexpr int GROUP_SIZE = 50;
constexpr unsigned int RUNA = 0, RUNB = 1;
constexpr unsigned int OUT_BLOCK = 0x10000;

constexpr u64 BLOCK_MAGIC = 0x314159265359ULL;
constexpr u64 END_MAGIC = 0x177245385090ULL;

struct group {
	int min_len, max_len;
	int limit[MAX_CODE_LEN + 2]; // the largest code of each length
	int base[MAX_CODE_LEN + 2];  // subtracted from a code to index perm
	u16 perm[MAX_ALPHA];	     // symbols in code order
};

struct bunzip {
	// The input, read most significant bit first.
	const unsigned char *in;
	unsigned long in_len, in_pos;
	u32 bit_buf;
	int bit_count;
	bool overrun;

	// The output, flushed when full.
	long (*flush)(void *, unsigned long);
	unsigned char *out;
	unsigned int out_fill;
	unsigned int crc_from; // where the current block's CRC stops counting
	u32 block_crc;

	u32 *tt;
	unsigned int block_max;

	u8 seq_to_unseq[256];
	u8 mtf[256];
	u8 selectors[MAX_SELECTORS];
	u8 lengths[MAX_GROUPS][MAX_ALPHA];
	struct group groups[MAX_GROUPS];
	unsigned int counts[256];
};

// The next n bits (n <= 24); past the end of the input, zeros and overrun set.
u32 get_bits(struct bunzip *bd, int n)
{
	while (bd->bit_count < n) {
		if (bd->in_pos >= bd->in_len) {
			bd->overrun = true;
			return 0;
		}
		bd->bit_buf = (bd->bit_buf << 8) | bd->in[bd->in_pos++];
		bd->bit_count += 8;
	}
	bd->bit_count -= n;
	return (bd->bit_buf >> bd->bit_count) & ((1U << n) - 1);
}

u64 get_48(struct bunzip *bd)
{
	const u64 hi = get_bits(bd, 24);
	return (hi << 24) | get_bits(bd, 24);
}

u32 get_32(struct bunzip *bd)
{
	const u32 hi = get_bits(bd, 16);
	return (hi << 16) | get_bits(bd, 16);
}

// Builds a group's decoding tables from its code lengths (all within
// 1..MAX_CODE_LEN).
void make_tables(struct group *g, const u8 *len, int alpha)
{
	int min_len = MAX_CODE_LEN, max_len = 1;
	for (int i = 0; i < alpha; i++) {
		if (len[i] > max_len)
			max_len = len[i];
		if (len[i] < min_len)
			min_len = len[i];
	}
	int pp = 0;
	for (int l = min_len; l <= max_len; l++)
		for (int s = 0; s < alpha; s++)
			if (len[s] == l)
				g->perm[pp++] = static_cast<u16>(s);
	int count[MAX_CODE_LEN + 2] = {};
	for (int s = 0; s < alpha; s++)
		count[len[s]]++;
	// limit[l]: the largest code of length l; base[l]: the first code of
	// length l less the number of shorter codes.
	int code = 0, shorter = 0;
	for (int l = 0; l < MAX_CODE_LEN + 2; l++) {
		g->limit[l] = -1;
		g->base[l] = 0;
	}
	for (int l = min_len; l <= max_len; l++) {
		g->base[l] = code - shorter;
		code += count[l];
		shorter += count[l];
		g->limit[l] = code - 1;
		code <<= 1;
	}
	g->min_len = min_len;
	g->max_len = max_len;
}

// The next symbol of group g, or -1 when the code is not one of the group's.
int get_symbol(struct bunzip *bd, const struct group *g, int alpha)
{
	int l = g->min_len;
	int code = static_cast<int>(get_bits(bd, l));
	while (code > g->limit[l]) {
		if (++l > g->max_len)
			return -1;
		code = (code << 1) | static_cast<int>(get_bits(bd, 1));
	}
	const int idx = code - g->base[l];
	if (idx < 0 || idx >= alpha)
		return -1;
	return g->perm[idx];
}

bool put_byte(struct bunzip *bd, u8 c)
{
	bd->out[bd->out_fill++] = c;
	if (bd->out_fill < OUT_BLOCK)
		return true;
	bd->block_crc = crc32_be(bd->block_crc, bd->out + bd->crc_from, bd->out_fill - bd->crc_from);
	const long took = bd->flush(bd->out, bd->out_fill);
	bd->out_fill = bd->crc_from = 0;
	return took == static_cast<long>(OUT_BLOCK);
}

// Reads one block after its magic and undoes it into the output.
// Returns null on success, else why it failed.
const char *read_block(struct bunzip *bd)
{
	const u32 want_crc = get_32(bd);
	if (get_bits(bd, 1))
		return "bunzip2: randomised blocks are not supported";
	const unsigned int orig_ptr = get_bits(bd, 24);

	// Which byte values occur: 16 ranges of 16.
	int in_use = 0;
	const unsigned int ranges = get_bits(bd, 16);
	for (int i = 0; i < 16; i++) {
		if (!(ranges & (0x8000U >> i)))
			continue;
		const unsigned int bits = get_bits(bd, 16);
		for (int j = 0; j < 16; j++)
			if (bits & (0x8000U >> j))
				bd->seq_to_unseq[in_use++] = static_cast<u8>(i * 16 + j);
	}
	if (!in_use)
		return "bunzip2: block uses no byte values";
	const int alpha = in_use + 2;

	const int n_groups = static_cast<int>(get_bits(bd, 3));
	const int n_selectors = static_cast<int>(get_bits(bd, 15));
	if (n_groups < 2 || n_groups > MAX_GROUPS || n_selectors < 1)
		return "bunzip2: bad table counts";
	// The selectors, move-to-front coded in unary; any beyond the most a
	// block can use are read and dropped.
	u8 order[MAX_GROUPS];
	for (int i = 0; i < n_groups; i++)
		order[i] = static_cast<u8>(i);
	for (int i = 0; i < n_selectors; i++) {
		int j = 0;
		while (get_bits(bd, 1)) {
			if (++j >= n_groups || bd->overrun)
				return "bunzip2: bad selector";
		}
		const u8 sel = order[j];
		for (; j > 0; j--)
			order[j] = order[j - 1];
		order[0] = sel;
		if (i < MAX_SELECTORS)
			bd->selectors[i] = sel;
	}
	const int kept_selectors = n_selectors < MAX_SELECTORS ? n_selectors : MAX_SELECTORS;

	// Each group's code lengths, delta coded.
	for (int g = 0; g < n_groups; g++) {
		int len = static_cast<int>(get_bits(bd, 5));
		for (int s = 0; s < alpha; s++) {
			for (;;) {
				if (len < 1 || len > MAX_CODE_LEN || bd->overrun)
					return "bunzip2: bad code length";
				if (!get_bits(bd, 1))
					break;
				len += get_bits(bd, 1) ? -1 : 1;
			}
			bd->lengths[g][s] = static_cast<u8>(len);
		}
		make_tables(&bd->groups[g], bd->lengths[g], alpha);
	}

	// The symbols: zero runs in RUNA/RUNB digits, else move-to-front indices.
	for (int i = 0; i < 256; i++) {
		bd->mtf[i] = static_cast<u8>(i);
		bd->counts[i] = 0;
	}
	const int eob = in_use + 1;
	unsigned int nblock = 0;
	int sel_index = -1, group_left = 0;
	const struct group *grp = nullptr;
	unsigned int run = 0, run_weight = 1;
	for (;;) {
		if (!group_left) {
			if (++sel_index >= kept_selectors)
				return "bunzip2: more symbols than selectors";
			grp = &bd->groups[bd->selectors[sel_index]];
			group_left = GROUP_SIZE;
		}
		group_left--;
		const int sym = get_symbol(bd, grp, alpha);
		if (sym < 0 || bd->overrun)
			return "bunzip2: bad Huffman code";
		if (sym == static_cast<int>(RUNA) || sym == static_cast<int>(RUNB)) {
			// Bijective base 2: RUNA adds the weight, RUNB twice it.
			if (run_weight > bd->block_max)
				return "bunzip2: run too long";
			run += sym == static_cast<int>(RUNA) ? run_weight : 2 * run_weight;
			run_weight <<= 1;
			continue;
		}
		if (run) {
			if (run > bd->block_max - nblock)
				return "bunzip2: block too long";
			const u8 c = bd->seq_to_unseq[bd->mtf[0]];
			bd->counts[c] += run;
			while (run--)
				bd->tt[nblock++] = c;
			run = 0;
			run_weight = 1;
		}
		if (sym == eob)
			break;
		if (nblock >= bd->block_max)
			return "bunzip2: block too long";
		// Index sym - 1 moves to the front.
		const int idx = sym - 1;
		const u8 v = bd->mtf[idx];
		memmove(bd->mtf + 1, bd->mtf, static_cast<size_t>(idx));
		bd->mtf[0] = v;
		const u8 c = bd->seq_to_unseq[v];
		bd->counts[c]++;
		bd->tt[nblock++] = c;
	}
	if (orig_ptr >= nblock)
		return "bunzip2: bad block origin";

	// Inverse transform: link each position to the next in the upper 24
	// bits, byte values staying in the lower 8.
	unsigned int next[256];
	unsigned int sum = 0;
	for (int i = 0; i < 256; i++) {
		next[i] = sum;
		sum += bd->counts[i];
	}
	for (unsigned int i = 0; i < nblock; i++) {
		const u8 c = static_cast<u8>(bd->tt[i]);
		bd->tt[next[c]++] |= i << 8;
	}

	// Undo the runs of four while writing the bytes out.
	bd->block_crc = ~0U;
	bd->crc_from = bd->out_fill;
	unsigned int pos = bd->tt[orig_ptr] >> 8;
	int last = -1, same = 0;
	for (unsigned int i = 0; i < nblock; i++) {
		const u32 e = bd->tt[pos];
		const u8 c = static_cast<u8>(e);
		pos = e >> 8;
		if (same == 4) {
			for (unsigned int k = 0; k < c; k++)
				if (!put_byte(bd, static_cast<u8>(last)))
					return "write error";
			same = 0;
			last = -1;
			continue;
		}
		if (c == last) {
			same++;
		} else {
			last = c;
			same = 1;
		}
		if (!put_byte(bd, c))
			return "write error";
	}
	bd->block_crc = ~crc32_be(bd->block_crc, bd->out + bd->crc_from, bd->out_fill - bd->crc_from);
	bd->crc_from = bd->out_fill;
	if (bd->block_crc != want_crc)
		return "bunzip2: data CRC mismatch";
	return nullptr;
}

const char *decode_stream(struct bunzip *bd, u32 *combined)
{
	*combined = 0;
	for (;;) {
		const u64 magic = get_48(bd);
		if (bd->overrun)
			return "bunzip2: stream ends early";
		if (magic == END_MAGIC)
			break;
		if (magic != BLOCK_MAGIC)
			return "bunzip2: bad block magic";
		const char *err = read_block(bd);
		if (err)
			return err;
		if (bd->overrun)
			return "bunzip2: stream ends early";
		*combined = ((*combined << 1) | (*combined >> 31)) ^ bd->block_crc;
	}
	const u32 want = get_32(bd);
	if (bd->overrun)
		return "bunzip2: stream ends early";
	if (want != *combined)
		return "bunzip2: stream CRC mismatch";
	if (bd->out_fill && bd->flush(bd->out, bd->out_fill) != static_cast<long>(bd->out_fill))
		return "write error";
	return nullptr;
}

} // namespace

int bunzip2(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	    long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp, void (*error)(const char *x))
{
	if (posp)
		*posp = 0;
	// Only the whole-buffer form is served: input in memory, output to a callback.
	if (fill || outbuf || !flush || !inbuf || len <= 0) {
		error("bunzip2: unsupported call");
		return -1;
	}
	if (len < 4 || inbuf[0] != 'B' || inbuf[1] != 'Z' || inbuf[2] != 'h' || inbuf[3] < '1' || inbuf[3] > '9') {
		error("bunzip2: not a bzip2 stream");
		return -1;
	}
	auto *bd = static_cast<struct bunzip *>(vmalloc(sizeof(struct bunzip)));
	if (!bd) {
		error("bunzip2: out of memory");
		return -1;
	}
	memset(bd, 0, sizeof(*bd));
	bd->in = inbuf;
	bd->in_len = static_cast<unsigned long>(len);
	bd->in_pos = 4;
	bd->flush = flush;
	bd->block_max = (inbuf[3] - '0') * 100000U;
	bd->out = static_cast<unsigned char *>(vmalloc(OUT_BLOCK));
	bd->tt = static_cast<u32 *>(vmalloc(bd->block_max * sizeof(u32)));
	int ret = -1;
	if (!bd->out || !bd->tt) {
		error("bunzip2: out of memory");
	} else {
		u32 combined;
		const char *err = decode_stream(bd, &combined);
		if (err) {
			error(err);
		} else {
			ret = 0;
			// The stream ends on a byte boundary.
			if (posp)
				*posp = static_cast<long>(bd->in_pos);
		}
	}
	vfree(bd->tt);
	vfree(bd->out);
	vfree(bd);
	return ret;
}
