// gzip decoding over zlib's inflate, in the decompressors' calling form:
// the whole input in one buffer, the output handed to a callback in blocks
// of at most one output window.
#include <kavro/decompress.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include <kavro/zlib.h>

namespace {
constexpr unsigned int GUNZIP_OUT_BLOCK = 0x8000;
}

int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp, void (*error)(const char *x))
{
	if (posp)
		*posp = 0;
	// Only the whole-buffer form is served: input in memory, output to a callback.
	if (fill || outbuf || !flush || !inbuf || len <= 0) {
		error("gunzip: unsupported call");
		return -1;
	}
	auto *out = static_cast<unsigned char *>(kmalloc(GUNZIP_OUT_BLOCK, GFP_KERNEL));
	void *ws = vmalloc(static_cast<size_t>(zlib_inflate_workspacesize()));
	int ret = -1;
	if (!out || !ws) {
		error("Out of memory while allocating z_stream");
		goto out;
	}
	{
		struct zlib_stream s = {};
		s.workspace = ws;
		s.next_in = inbuf;
		s.avail_in = static_cast<unsigned int>(len);
		if (zlib_inflateInit2(&s, MAX_WBITS + 16) != Z_OK) {
			error("gunzip: cannot start the decoder");
			goto out;
		}
		for (;;) {
			s.next_out = out;
			s.avail_out = GUNZIP_OUT_BLOCK;
			const int rc = zlib_inflate(&s, Z_NO_FLUSH);
			const unsigned long produced = GUNZIP_OUT_BLOCK - s.avail_out;
			if (rc != Z_OK && rc != Z_STREAM_END) {
				// No progress with all input given: the stream ends early.
				error(rc == Z_BUF_ERROR ? "incomplete gzip stream" : (s.msg ? s.msg : "uncompression error"));
				break;
			}
			if (produced && flush(out, produced) != static_cast<long>(produced)) {
				error("write error");
				break;
			}
			if (rc == Z_STREAM_END) {
				ret = 0;
				break;
			}
		}
		if (posp)
			*posp = static_cast<long>(s.total_in);
		zlib_inflateEnd(&s);
	}
out:
	vfree(ws);
	kfree(out);
	return ret;
}
