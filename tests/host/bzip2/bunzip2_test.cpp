// Tests of the kernel's bzip2 decoder against the bzip2 program's output:
// every block size, inputs that fill several blocks, long runs, every byte
// value, the output callback's limits, and damaged and truncated streams,
// which must end in an error. The input lives in a heap block of its exact
// size, so the sanitizer reports any read past it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/decompress.h>

#include "sample_data.h"

namespace {

using host::sample::Bytes;
using host::sample::lcg_bytes;
using host::sample::text;

// Runs of every length from 1 to 300 of changing bytes: exercises the runs of
// four and their counts, including the longest count (255) and runs that
// cross it.
Bytes runs()
{
	Bytes v;
	for (int len = 1; len <= 300; len++)
		v.insert(v.end(), len, static_cast<unsigned char>(len * 7));
	return v;
}

Bytes all_bytes()
{
	Bytes v;
	for (int r = 0; r < 40; r++)
		for (int c = 0; c < 256; c++)
			v.push_back(static_cast<unsigned char>(c ^ r));
	return v;
}

struct Input {
	const char *name;
	Bytes data;
};

const std::vector<Input> &inputs()
{
	static const std::vector<Input> all = {
		{"text", text(300 * 1024)}, // several blocks at the small block sizes
		{"random", lcg_bytes(120 * 1024, 3)},
		{"tiny", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
		{"one byte", Bytes{'x'}},
		{"zeros", Bytes(500 * 1024, 0)},
		{"runs", runs()},
		{"all bytes", all_bytes()},
		{"empty", Bytes{}},
	};
	return all;
}

// The bzip2 program's output for data at the given block size (1..9).
Bytes bzip2(const Bytes &data, int level)
{
	char path[] = "/tmp/kavro-bzip2-test.XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
	close(fd);
	std::string cmd = "bzip2 -" + std::to_string(level) + " -c " + path;
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(p, nullptr);
	Bytes out;
	unsigned char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.insert(out.end(), buf, buf + n);
	EXPECT_EQ(pclose(p), 0);
	unlink(path);
	EXPECT_GE(out.size(), 14u);
	return out;
}

// What one decoder run saw.
struct Result {
	int ret;
	long pos;
	Bytes out;
	std::vector<std::string> errors;
	size_t flushes;
};

Result *current;
long take_limit; // a flush beyond this many bytes in total takes less

long collect(void *buf, unsigned long len)
{
	const auto *p = static_cast<unsigned char *>(buf);
	current->flushes++;
	if (take_limit >= 0 && current->out.size() + len > static_cast<unsigned long>(take_limit))
		return -1;
	current->out.insert(current->out.end(), p, p + len);
	return static_cast<long>(len);
}

void record_error(const char *x) { current->errors.push_back(x); }

// Decodes in from a heap block of exactly its size (plus tail bytes after it).
Result decode(const Bytes &in, const Bytes &tail = {}, long limit = -1)
{
	Result r = {};
	const size_t n = in.size() + tail.size();
	std::unique_ptr<unsigned char[]> src(new unsigned char[n ? n : 1]);
	std::copy(in.begin(), in.end(), src.get());
	std::copy(tail.begin(), tail.end(), src.get() + in.size());
	current = &r;
	take_limit = limit;
	r.ret = bunzip2(src.get(), static_cast<long>(n), nullptr, collect, nullptr, &r.pos, record_error);
	current = nullptr;
	return r;
}

TEST(Bunzip2, EveryBlockSizeDecodesBzip2OutputExactly)
{
	for (const Input &input : inputs()) {
		for (int level = 1; level <= 9; level++) {
			SCOPED_TRACE(std::string(input.name) + " level " + std::to_string(level));
			Bytes bz = bzip2(input.data, level);
			Result r = decode(bz);
			EXPECT_EQ(r.ret, 0) << (r.errors.empty() ? "" : r.errors[0]);
			EXPECT_TRUE(r.errors.empty());
			EXPECT_EQ(r.pos, static_cast<long>(bz.size()));
			EXPECT_EQ(r.out.size(), input.data.size());
			EXPECT_TRUE(r.out == input.data);
		}
	}
}

// The decoder stops at the end of its stream: bytes after it (the next
// archive, or zero padding) are not used, and pos says where they start.
TEST(Bunzip2, StopsAtTheEndOfItsStream)
{
	const Bytes data = text(5000);
	Bytes bz = bzip2(data, 9);
	const Bytes tails[] = {Bytes(7, 0), Bytes{'0', '7', '0', '7', '0', '1'}, bzip2(data, 1)};
	for (const Bytes &tail : tails) {
		Result r = decode(bz, tail);
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.pos, static_cast<long>(bz.size()));
		EXPECT_TRUE(r.out == data);
	}
}

// Output comes in blocks the callback sees one at a time; a callback that
// takes less than it is given stops the decoder with an error.
TEST(Bunzip2, OutputCallbackLimits)
{
	const Bytes data = text(200 * 1024);
	Bytes bz = bzip2(data, 9);
	Result whole = decode(bz);
	EXPECT_EQ(whole.ret, 0);
	EXPECT_GT(whole.flushes, 1u);

	for (long limit : {0L, 1000L, 65536L, 150000L}) {
		SCOPED_TRACE(limit);
		Result r = decode(bz, {}, limit);
		EXPECT_NE(r.ret, 0);
		ASSERT_EQ(r.errors.size(), 1u);
		EXPECT_EQ(r.errors[0], "write error");
		EXPECT_LE(r.out.size(), static_cast<size_t>(limit));
	}
}

// Calls the decoder does not serve, and input that is not bzip2.
TEST(Bunzip2, RefusesWhatItCannotDecode)
{
	Bytes bz = bzip2(text(100), 9);
	Result r = {};
	current = &r;
	take_limit = -1;
	unsigned char out[16];
	long pos = 5;
	EXPECT_NE(bunzip2(bz.data(), static_cast<long>(bz.size()), nullptr, collect, out, &pos, record_error), 0);
	EXPECT_EQ(pos, 0);
	EXPECT_NE(bunzip2(bz.data(), static_cast<long>(bz.size()), nullptr, nullptr, nullptr, &pos, record_error), 0);
	EXPECT_NE(bunzip2(bz.data(), 0, nullptr, collect, nullptr, &pos, record_error), 0);
	EXPECT_EQ(r.errors.size(), 3u);
	current = nullptr;

	const Bytes bad_headers[] = {{'B', 'Z', 'h', '0'}, {'B', 'Z', 'h'}, {'B', 'Z', '0', '9'}, {'B', 'Z', 'h', ':'}};
	for (const Bytes &h : bad_headers) {
		Bytes in = h;
		if (h.size() == 4)
			in.insert(in.end(), bz.begin() + 4, bz.end());
		Result b = decode(in);
		EXPECT_NE(b.ret, 0);
		EXPECT_EQ(b.errors.size(), 1u);
		EXPECT_TRUE(b.out.empty());
	}
}

// Every truncation of a stream ends in an error, never in success or a read
// past the input.
TEST(Bunzip2, TruncatedStreamsFail)
{
	for (const Input &input : inputs()) {
		if (input.data.size() > 200 * 1024)
			continue;
		SCOPED_TRACE(input.name);
		Bytes bz = bzip2(input.data, 1);
		// Long streams: 100 cuts spread over them, and every cut in the
		// last 16 bytes (the end marker and the stream's CRC). (Each run
		// allocates the decoder's arrays anew; the sanitizer's quarantine
		// under qemu-i386 bounds how many runs one test can make.)
		std::vector<size_t> cuts;
		const size_t step = bz.size() > 100 ? bz.size() / 100 : 1;
		for (size_t cut = 0; cut < bz.size(); cut += step)
			cuts.push_back(cut);
		for (size_t cut = bz.size() > 16 ? bz.size() - 16 : 0; cut < bz.size(); cut++)
			cuts.push_back(cut);
		for (size_t cut : cuts) {
			Bytes in(bz.begin(), bz.begin() + cut);
			Result r = decode(in);
			EXPECT_NE(r.ret, 0) << "cut at " << cut;
			EXPECT_EQ(r.errors.size(), 1u) << "cut at " << cut;
		}
	}
}

// Flipped bits anywhere in a stream are caught (the block and stream CRCs
// catch what the structure checks let through) or change nothing; damage that would make the
// decoder write outside its arrays is refused (the sanitizer would report
// any such write).
TEST(Bunzip2, DamagedStreamsFail)
{
	std::mt19937 rng(31);
	const Bytes *datas[] = {&inputs()[0].data, &inputs()[1].data, &inputs()[5].data, &inputs()[6].data};
	for (const Bytes *data : datas) {
		Bytes small(data->begin(), data->begin() + std::min<size_t>(data->size(), 60000));
		Bytes bz = bzip2(small, 1);
		for (int trial = 0; trial < 150; trial++) {
			Bytes in = bz;
			const size_t bit = rng() % (in.size() * 8);
			if (bit < 32)
				continue; // the header's damage is tested above
			in[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
			Result r = decode(in);
			SCOPED_TRACE("bit " + std::to_string(bit));
			if (r.ret == 0) {
				// Some bits carry nothing: the padding after the stream's
				// CRC, the code lengths of symbols a block never uses.
				// Success must then give the data unchanged.
				EXPECT_TRUE(r.out == small);
				continue;
			}
			EXPECT_NE(r.ret, 0);
			EXPECT_EQ(r.errors.size(), 1u);
		}
	}
}

// Streams built by hand whose counts lie: these reach the decoder's limits
// directly rather than by chance.
struct BitWriter {
	Bytes out{'B', 'Z', 'h', '1'};
	unsigned acc = 0;
	int n = 0;
	void put(unsigned v, int bits)
	{
		for (int i = bits - 1; i >= 0; i--) {
			acc = (acc << 1) | ((v >> i) & 1);
			if (++n == 8) {
				out.push_back(static_cast<unsigned char>(acc));
				acc = n = 0;
			}
		}
	}
	Bytes done()
	{
		while (n)
			put(0, 1);
		return out;
	}
};

// A block using the byte values 'a' and 'b' (alphabet: RUNA, RUNB, 'b' as
// index 1, end of block), two groups of code length 2 for all four symbols
// (codes 00 RUNA, 01 RUNB, 10 index 1, 11 end), with the symbols given.
Bytes hand_block(unsigned orig_ptr, int n_groups, int n_selectors, const std::vector<unsigned> &symbols,
		 int first_len = 2, int selector_ones = 0)
{
	BitWriter w;
	w.put(0x314159, 24);
	w.put(0x265359, 24);
	w.put(0, 32); // block CRC: never reached when the block is bad
	w.put(0, 1);
	w.put(orig_ptr, 24);
	w.put(0x0200, 16); // range 6 (0x60..0x6f)
	w.put(0x6000, 16); // 'a' (0x61) and 'b' (0x62)
	w.put(static_cast<unsigned>(n_groups), 3);
	w.put(static_cast<unsigned>(n_selectors), 15);
	for (int i = 0; i < n_selectors; i++) {
		for (int j = 0; i == 0 && j < selector_ones; j++)
			w.put(1, 1); // the first selector's move-to-front index, in unary
		w.put(0, 1);
	}
	for (int g = 0; g < n_groups; g++) {
		w.put(static_cast<unsigned>(first_len), 5);
		for (int s = 0; s < 4; s++)
			w.put(0, 1);
	}
	for (unsigned s : symbols)
		w.put(s, 2);
	w.put(0x177245, 24);
	w.put(0x385090, 24);
	w.put(0, 32);
	return w.done();
}

// A zero run of n in RUNA/RUNB digits (bijective base 2, lowest first).
std::vector<unsigned> run_of(unsigned n)
{
	std::vector<unsigned> d;
	while (n) {
		d.push_back(n & 1 ? 0 : 1);
		n = (n - (n & 1 ? 1 : 2)) / 2;
	}
	return d;
}

TEST(Bunzip2, LyingCountsAreRefused)
{
	constexpr unsigned A = 0, B = 1, IDX1 = 2, EOB = 3;
	// Runs of exactly the block size and one more.
	std::vector<unsigned> full_run = run_of(100000), over_run = run_of(100001);
	full_run.push_back(EOB);
	over_run.push_back(EOB);
	// A run of 2^21 - 1 (21 RUNA digits) is more than block size 100k holds.
	std::vector<unsigned> long_run(21, A);
	long_run.push_back(EOB);
	// 100,001 single symbols overflow the block one at a time.
	std::vector<unsigned> many;
	for (int i = 0; i < 100001; i++)
		many.push_back(IDX1);
	many.push_back(EOB);
	// Endless RUNB digits.
	std::vector<unsigned> runb(64, B);
	runb.push_back(EOB);
	const struct {
		const char *name;
		Bytes stream;
		const char *why;
	} cases[] = {
		{"origin at the block's end", hand_block(3, 2, 1, {A, A, EOB}), "bad block origin"},
		{"run one past the block", hand_block(0, 2, 1, over_run), "block too long"},
		{"selector index past the groups", hand_block(0, 2, 1, {A, EOB}, 2, 2), "bad selector"},
		{"run past the block", hand_block(0, 2, 2000, long_run), "run too long"},
		{"symbols past the block", hand_block(0, 2, 2001, many), "block too long"},
		{"endless run digits", hand_block(0, 2, 3, runb), "run too long"},
		{"more symbols than selectors", hand_block(0, 2, 1, std::vector<unsigned>(60, IDX1)), "more symbols than selectors"},
		{"one group", hand_block(0, 1, 1, {A, EOB}), "bad table counts"},
		{"seven groups", hand_block(0, 7, 1, {A, EOB}), "bad table counts"},
		{"no selectors", hand_block(0, 2, 0, {A, EOB}), "bad table counts"},
		{"code length 0", hand_block(0, 2, 1, {A, EOB}, 0), "bad code length"},
		{"code length 21", hand_block(0, 2, 1, {A, EOB}, 21), "bad code length"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Result r = decode(c.stream);
		EXPECT_NE(r.ret, 0);
		ASSERT_EQ(r.errors.size(), 1u);
		EXPECT_EQ(r.errors[0], std::string("bunzip2: ") + c.why);
		EXPECT_TRUE(r.out.empty());
	}
	// The same shape with honest counts decodes up to its CRC check: the
	// zero CRC written above is wrong.
	const Bytes honest[] = {hand_block(0, 2, 1, {IDX1, A, EOB}), hand_block(2, 2, 1, {A, A, EOB}),
				hand_block(0, 2, 1, full_run), hand_block(0, 2, 1, {A, EOB}, 2, 1)};
	for (const Bytes &h : honest) {
		Result r = decode(h);
		ASSERT_EQ(r.errors.size(), 1u);
		EXPECT_EQ(r.errors[0], "bunzip2: data CRC mismatch");
	}
}

// The stream's own CRC: an empty stream is the header, the end marker and
// a CRC of 0, ending on a byte boundary; any other CRC is refused.
TEST(Bunzip2, StreamCrcIsChecked)
{
	Bytes empty = bzip2(Bytes{}, 9);
	ASSERT_EQ(empty.size(), 14u);
	EXPECT_EQ(decode(empty).ret, 0);
	for (int bit = 0; bit < 32; bit++) {
		Bytes in = empty;
		in[10 + bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
		Result r = decode(in);
		EXPECT_NE(r.ret, 0);
		ASSERT_EQ(r.errors.size(), 1u);
		EXPECT_EQ(r.errors[0], "bunzip2: stream CRC mismatch");
	}
}

} // namespace
