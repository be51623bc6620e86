// Tests of the kernel's zlib inflate wrapper against the gzip program's
// output: every compression level, stored, fixed and dynamic blocks, the
// gzip, automatic and raw window modes, damaged and truncated streams, and
// output room that runs out. Input and output live in heap blocks of their
// exact size and the workspace is exactly zlib_inflate_workspacesize() bytes,
// so the sanitizer reports any overrun.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/zlib.h>

#include "sample_data.h"

namespace {

using host::sample::Bytes;
using host::sample::lcg_bytes;
using host::sample::text;

struct Input {
	const char *name;
	Bytes data;
	int first_block_type; // 0 stored, 1 fixed, 2 dynamic, -1 not checked
};

const std::vector<Input> &inputs()
{
	static const std::vector<Input> all = {
		{"text", text(64 * 1024), 2},
		{"random", lcg_bytes(40 * 1024, 3), 0},
		{"tiny", Bytes{'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, 1},
		{"zeros", Bytes(200 * 1024, 0), -1},
		{"empty", Bytes{}, -1},
	};
	return all;
}

// The gzip program's output for data at the given level, without a name or
// time stamp in the header (so the deflate data starts at byte 10).
Bytes gzip(const Bytes &data, int level)
{
	char path[] = "/tmp/kavro-zlib-test.XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
	close(fd);
	std::string cmd = "gzip -n -" + std::to_string(level) + " -c " + path;
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(p, nullptr);
	Bytes out;
	unsigned char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.insert(out.end(), buf, buf + n);
	EXPECT_EQ(pclose(p), 0);
	unlink(path);
	EXPECT_GE(out.size(), 18u);
	return out;
}

struct Result {
	int ret;          // the last return of zlib_inflate
	Bytes out;        // what was written
	std::string msg;  // the stream's message, if any
	unsigned long adler; // the check value of the output
	int data_type;
	int end_ret;      // zlib_inflateEnd's return
};

// Decodes in with the given window bits, handing the decoder at most
// in_chunk input bytes and out_chunk output bytes per call, into an output
// block of exactly capacity bytes.
Result inflate_all(const Bytes &in, int window_bits, size_t in_chunk, size_t out_chunk,
		   size_t capacity)
{
	std::unique_ptr<unsigned char[]> ws(new unsigned char[zlib_inflate_workspacesize()]);
	std::unique_ptr<unsigned char[]> src(new unsigned char[in.size()]);
	std::unique_ptr<unsigned char[]> dst(new unsigned char[capacity]);
	std::copy(in.begin(), in.end(), src.get());

	zlib_stream s = {};
	s.workspace = ws.get();
	Result r = {};
	r.ret = zlib_inflateInit2(&s, window_bits);
	EXPECT_EQ(r.ret, Z_OK);
	size_t in_off = 0, out_off = 0;
	for (int calls = 0; r.ret == Z_OK; calls++) {
		if (calls > 10 * 1000 * 1000) {
			ADD_FAILURE() << "the decoder makes no progress";
			break;
		}
		if (s.avail_in == 0 && in_off < in.size()) {
			s.next_in = src.get() + in_off;
			s.avail_in = std::min(in_chunk, in.size() - in_off);
			in_off += s.avail_in;
		}
		if (s.avail_out == 0) {
			s.next_out = dst.get() + out_off;
			s.avail_out = std::min(out_chunk, capacity - out_off);
		}
		unsigned char *before = s.next_out;
		r.ret = zlib_inflate(&s, Z_NO_FLUSH);
		out_off += s.next_out - before;
		EXPECT_EQ(s.total_out, out_off);
		EXPECT_EQ(s.total_in, in_off - s.avail_in);
		if (r.ret == Z_BUF_ERROR && s.avail_in == 0 && in_off < in.size())
			r.ret = Z_OK; // only out of input this time
	}
	r.out.assign(dst.get(), dst.get() + out_off);
	if (s.msg)
		r.msg = s.msg;
	r.adler = s.adler;
	r.data_type = s.data_type;
	r.end_ret = zlib_inflateEnd(&s);
	return r;
}

Result inflate_all(const Bytes &in, int window_bits, size_t capacity)
{
	return inflate_all(in, window_bits, in.size() + 1, capacity + 1, capacity);
}

constexpr int GZIP = MAX_WBITS + 16;
constexpr int AUTO = MAX_WBITS + 32;

TEST(ZlibInflate, EveryLevelDecodesGzipOutputExactly)
{
	for (const Input &input : inputs()) {
		for (int level = 1; level <= 9; level++) {
			SCOPED_TRACE(std::string(input.name) + " level " + std::to_string(level));
			Bytes gz = gzip(input.data, level);
			if (input.first_block_type >= 0) {
				EXPECT_EQ((gz[10] >> 1) & 3, input.first_block_type);
			}
			Result r = inflate_all(gz, GZIP, input.data.size());
			EXPECT_EQ(r.ret, Z_STREAM_END) << r.msg;
			EXPECT_EQ(r.end_ret, Z_OK);
			EXPECT_TRUE(r.out == input.data);
			// The stream reports the output's CRC-32, the trailer's first word,
			// and that its last block was read.
			size_t t = gz.size() - 8;
			EXPECT_EQ(r.adler, gz[t] | gz[t + 1] << 8 | gz[t + 2] << 16 |
						   (unsigned long)gz[t + 3] << 24);
			EXPECT_TRUE(r.data_type & 64);
		}
	}
}

// Input and output handed over in small and odd pieces: the decoder keeps its
// place across calls, including within a block header and a match.
TEST(ZlibInflate, PiecewiseInputAndOutput)
{
	const struct {
		size_t in_chunk, out_chunk;
	} pieces[] = {{1, 1}, {1, 65536}, {7, 3}, {65536, 1}, {4096, 4093}};
	for (const Input &input : inputs()) {
		Bytes gz = gzip(input.data, 9);
		for (auto p : pieces) {
			if (input.data.size() > 64 * 1024 && (p.in_chunk == 1 || p.out_chunk == 1))
				continue; // byte-wise runs over the long inputs add nothing but time
			SCOPED_TRACE(std::string(input.name) + " in " + std::to_string(p.in_chunk) +
				     " out " + std::to_string(p.out_chunk));
			Result r = inflate_all(gz, GZIP, p.in_chunk, p.out_chunk, input.data.size());
			EXPECT_EQ(r.ret, Z_STREAM_END) << r.msg;
			EXPECT_TRUE(r.out == input.data);
		}
	}
}

TEST(ZlibInflate, WindowModes)
{
	const Bytes &data = inputs()[0].data;
	Bytes gz = gzip(data, 6);

	Result r = inflate_all(gz, AUTO, data.size());
	EXPECT_EQ(r.ret, Z_STREAM_END) << r.msg;
	EXPECT_TRUE(r.out == data);

	// The deflate data between the 10-byte header and the 8-byte trailer is a
	// raw stream.
	Bytes raw(gz.begin() + 10, gz.end() - 8);
	r = inflate_all(raw, -MAX_WBITS, data.size());
	EXPECT_EQ(r.ret, Z_STREAM_END) << r.msg;
	EXPECT_TRUE(r.out == data);

	// A gzip stream is not a zlib stream.
	r = inflate_all(gz, MAX_WBITS, data.size());
	EXPECT_EQ(r.ret, Z_DATA_ERROR);
	EXPECT_EQ(r.msg, "incorrect header check");
	EXPECT_TRUE(r.out.empty());
}

TEST(ZlibInflate, DamagedStreamsFail)
{
	const Bytes &data = inputs()[0].data;
	Bytes gz = gzip(data, 9);
	const struct {
		const char *what;
		size_t at;
		unsigned char mask;
		const char *msg; // null: any message
	} damage[] = {
		{"magic", 0, 0x01, "incorrect header check"},
		{"method", 2, 0x01, "unknown compression method"},
		{"reserved flag", 3, 0x80, "unknown header flags set"},
		{"check value", gz.size() - 8, 0x01, "incorrect data check"},
		{"length", gz.size() - 1, 0x40, "incorrect length check"},
	};
	for (auto d : damage) {
		SCOPED_TRACE(d.what);
		Bytes bad = gz;
		bad[d.at] ^= d.mask;
		Result r = inflate_all(bad, GZIP, data.size());
		EXPECT_EQ(r.ret, Z_DATA_ERROR);
		EXPECT_EQ(r.msg, d.msg);
	}

	// A single flipped bit anywhere in the deflate data or the trailer fails
	// the stream, unless the decoder never reads that bit (the padding after
	// the last block, a code length of an unused symbol): a stream that ends
	// well has given exactly the original data.
	int failed = 0;
	for (size_t at = 10; at < gz.size(); at += 97) {
		for (unsigned bit = 0; bit < 8; bit += 3) {
			Bytes bad = gz;
			bad[at] ^= 1u << bit;
			Result r = inflate_all(bad, GZIP, data.size());
			if (r.ret == Z_STREAM_END) {
				EXPECT_TRUE(r.out == data) << "byte " << at << " bit " << bit;
			} else {
				EXPECT_TRUE(r.ret == Z_DATA_ERROR || r.ret == Z_BUF_ERROR) << r.ret;
				failed++;
			}
		}
	}
	EXPECT_GT(failed, 0);

	// A block of the reserved type 3.
	Bytes reserved(gz.begin(), gz.begin() + 10);
	reserved.push_back(0x07);
	Result r = inflate_all(reserved, GZIP, 16);
	EXPECT_EQ(r.ret, Z_DATA_ERROR);
	EXPECT_EQ(r.msg, "invalid block type");
}

TEST(ZlibInflate, TruncatedStreamsNeverEnd)
{
	const Bytes &data = inputs()[0].data;
	Bytes gz = gzip(data, 9);
	for (size_t len : {size_t(0), size_t(5), size_t(10), size_t(11), gz.size() / 2,
			   gz.size() - 8, gz.size() - 1}) {
		SCOPED_TRACE(len);
		Bytes cut(gz.begin(), gz.begin() + len);
		Result r = inflate_all(cut, GZIP, data.size());
		EXPECT_EQ(r.ret, Z_BUF_ERROR) << r.msg;
		EXPECT_LE(r.out.size(), data.size());
		EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin()));
	}
}

// With one byte too little room the decoder fills the room exactly, stops
// without claiming the end, and writes nothing beyond it.
TEST(ZlibInflate, OutputRoomRunsOut)
{
	for (const Input &input : inputs()) {
		if (input.data.empty())
			continue;
		SCOPED_TRACE(input.name);
		Bytes gz = gzip(input.data, 6);
		size_t room = input.data.size() - 1;
		Result r = inflate_all(gz, GZIP, room);
		EXPECT_EQ(r.ret, Z_BUF_ERROR);
		EXPECT_EQ(r.out.size(), room);
		EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), input.data.begin()));
	}
}

TEST(ZlibInflate, WorkspaceUseAndBadArguments)
{
	std::unique_ptr<unsigned char[]> ws(new unsigned char[zlib_inflate_workspacesize()]);
	zlib_stream s = {};
	EXPECT_EQ(zlib_inflateInit2(&s, GZIP), Z_STREAM_ERROR); // no workspace
	EXPECT_EQ(zlib_inflateInit2(nullptr, GZIP), Z_STREAM_ERROR);
	EXPECT_EQ(zlib_inflate(&s, Z_FINISH), Z_STREAM_ERROR);
	EXPECT_EQ(zlib_inflate(nullptr, Z_FINISH), Z_STREAM_ERROR);
	EXPECT_EQ(zlib_inflateEnd(&s), Z_STREAM_ERROR);
	EXPECT_EQ(zlib_inflateEnd(nullptr), Z_STREAM_ERROR);
	// A workspace left dirty by an earlier user serves as well as a clean one.
	memset(ws.get(), 0xa5, zlib_inflate_workspacesize());
	s.workspace = ws.get();
	for (int bits : {7, -7, -16, 16 + 7, 48})
		EXPECT_EQ(zlib_inflateInit2(&s, bits), Z_STREAM_ERROR) << bits;

	// One workspace serves one stream after another, each with its own
	// window size, and a failed start leaves nothing behind.
	const Bytes &tiny = inputs()[2].data;
	const Bytes &data = inputs()[0].data;
	Bytes gz_tiny = gzip(tiny, 9), gz = gzip(data, 9);
	for (int round = 0; round < 3; round++) {
		for (const Bytes *in : {&gz_tiny, &gz}) {
			const Bytes &want = in == &gz ? data : tiny;
			std::unique_ptr<unsigned char[]> out(new unsigned char[want.size()]);
			s = {};
			s.workspace = ws.get();
			ASSERT_EQ(zlib_inflateInit2(&s, round == 1 ? AUTO : GZIP), Z_OK);
			s.next_in = in->data();
			s.avail_in = in->size();
			s.next_out = out.get();
			s.avail_out = want.size();
			EXPECT_EQ(zlib_inflate(&s, Z_FINISH), Z_STREAM_END);
			EXPECT_EQ(s.total_out, want.size());
			EXPECT_EQ(memcmp(out.get(), want.data(), want.size()), 0);
			EXPECT_EQ(zlib_inflateEnd(&s), Z_OK);
			EXPECT_EQ(zlib_inflateInit2(&s, 5), Z_STREAM_ERROR);
		}
	}
}

} // namespace
