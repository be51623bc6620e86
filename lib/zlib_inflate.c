// The kernel's face of zlib's inflate. zlib is compiled from its own source
// without a C library (Z_SOLO); its two allocations, the decoder state and the
// window, are served from fixed places in the caller's workspace, so decoding
// never allocates and a stream's memory is exactly one workspace.

#include "zutil.h"
#include "inftrees.h"
#include "inflate.h"

#include <kavro/zlib.h>

struct inflate_workspace {
	z_stream strm; // zlib's own stream record
	struct inflate_state state __attribute__((aligned(8)));
	unsigned char window[1U << MAX_WBITS] __attribute__((aligned(8)));
};

// inflate asks for two things: its state (always this exact size) and then
// the window (a power of two from 256 bytes to 32 KiB), which it may free and
// ask for again at another size when a stream restarts.
static voidpf workspace_alloc(voidpf opaque, uInt items, uInt size)
{
	struct inflate_workspace *ws = opaque;
	unsigned long long bytes = (unsigned long long)items * size;

	if (bytes == sizeof(ws->state))
		return &ws->state;
	if (bytes <= sizeof(ws->window))
		return ws->window;
	return Z_NULL;
}

static void workspace_free(voidpf opaque __attribute__((unused)),
			   voidpf address __attribute__((unused)))
{
}

int zlib_inflate_workspacesize(void)
{
	return (int)sizeof(struct inflate_workspace);
}

static z_stream *stream_in(struct zlib_stream *strm)
{
	struct inflate_workspace *ws = strm->workspace;
	z_stream *z = &ws->strm;

	z->next_in = (Bytef *)strm->next_in;
	z->avail_in = strm->avail_in;
	z->next_out = strm->next_out;
	z->avail_out = strm->avail_out;
	return z;
}

static int stream_out(struct zlib_stream *strm, const z_stream *z, int ret)
{
	strm->next_in = z->next_in;
	strm->avail_in = z->avail_in;
	strm->total_in = z->total_in;
	strm->next_out = z->next_out;
	strm->avail_out = z->avail_out;
	strm->total_out = z->total_out;
	strm->msg = z->msg;
	strm->data_type = z->data_type;
	strm->adler = z->adler;
	return ret;
}

int zlib_inflateInit2(struct zlib_stream *strm, int window_bits)
{
	struct inflate_workspace *ws;
	z_stream *z;

	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	ws = strm->workspace;
	z = stream_in(strm); // inflateInit2 sets every other field it reads
	z->zalloc = workspace_alloc;
	z->zfree = workspace_free;
	z->opaque = ws;
	return stream_out(strm, z, inflateInit2(z, window_bits));
}

int zlib_inflate(struct zlib_stream *strm, int flush)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	z_stream *z = stream_in(strm);
	return stream_out(strm, z, inflate(z, flush));
}

int zlib_inflateEnd(struct zlib_stream *strm)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	z_stream *z = stream_in(strm);
	return stream_out(strm, z, inflateEnd(z));
}
