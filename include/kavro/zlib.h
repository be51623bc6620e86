// zlib's inflate for the kernel: gzip, zlib and raw deflate streams decoded
// into a workspace the caller provides, so decoding never allocates.
//
//     void *ws = vmalloc(zlib_inflate_workspacesize());
//     struct zlib_stream s = {};
//     s.workspace = ws;
//     s.next_in = buf; s.avail_in = len;
//     zlib_inflateInit2(&s, MAX_WBITS + 16);   // gzip
//     ... zlib_inflate(&s, Z_NO_FLUSH) until Z_STREAM_END or an error ...
//     zlib_inflateEnd(&s);
//
// The stream record is the kernel's own; the decoder's state lives in the
// workspace. Shared by C (the wrapper around zlib) and C++ callers.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Return codes and flush values, spelled as zlib spells them.
#define Z_OK            0
#define Z_STREAM_END    1
#define Z_NEED_DICT     2
#define Z_ERRNO        (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR   (-3)
#define Z_MEM_ERROR    (-4)
#define Z_BUF_ERROR    (-5)

#define Z_NO_FLUSH      0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH    2
#define Z_FULL_FLUSH    3
#define Z_FINISH        4
#define Z_BLOCK         5
#define Z_TREES         6

// Largest window: 32 KiB. Window bits 8..15 read a zlib stream, -8..-15 a raw
// deflate stream, 16 + bits a gzip stream and 32 + bits either of the first
// two, told apart by the header.
#ifndef MAX_WBITS
#define MAX_WBITS 15
#endif

struct zlib_stream {
	const unsigned char *next_in; // next input byte
	unsigned int avail_in;        // bytes available at next_in
	unsigned long total_in;       // input bytes read so far

	unsigned char *next_out;      // next output byte goes here
	unsigned int avail_out;       // room left at next_out
	unsigned long total_out;      // output bytes written so far

	const char *msg;              // last error message, or null
	void *workspace;              // zlib_inflate_workspacesize() bytes, 8-byte aligned

	int data_type;                // decoder state, as zlib reports it
	unsigned long adler;          // check value of the output so far
};

// Bytes of workspace one stream needs for any window size.
int zlib_inflate_workspacesize(void);

// Starts decoding; the workspace must be set. Returns Z_OK, or Z_STREAM_ERROR
// for bad window bits or a missing workspace.
int zlib_inflateInit2(struct zlib_stream *strm, int window_bits);

// Decodes as much as input and output room allow. Returns Z_OK on progress,
// Z_STREAM_END at the end of the stream (its check value verified),
// Z_BUF_ERROR when no progress was possible, Z_DATA_ERROR for a damaged
// stream (msg says why), Z_NEED_DICT or Z_STREAM_ERROR.
int zlib_inflate(struct zlib_stream *strm, int flush);

// Ends decoding; the workspace may then be reused or freed.
int zlib_inflateEnd(struct zlib_stream *strm);

#ifdef __cplusplus
}
#endif
