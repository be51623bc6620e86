// Decompressors of the kernel library, in one calling form: the whole input
// in a buffer (no refill function), output handed block by block to a
// callback that returns the bytes it took or -1 to stop (no output buffer).
#pragma once

using decompress_fn = int (*)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
			      long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
			      void (*error)(const char *x));

// gzip: decodes one gzip member from inbuf; *posp receives the input bytes
// it used (header and trailer included). 0 on success; on failure the error
// callback has been told why and the result is negative.
int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp, void (*error)(const char *x));

// bzip2: decodes one bzip2 stream from inbuf; *posp receives the input bytes
// it used (up to the byte holding the end of the stream). 0 on success; on
// failure the error callback has been told why and the result is negative.
int bunzip2(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	    long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp, void (*error)(const char *x));
