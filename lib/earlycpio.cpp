// The early cpio search: walks "newc" headers in an archive in memory and
// never reads beyond the length it is given.
#include <kavro/earlycpio.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace {

enum cpio_fields {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

// The magic has 6 characters, every other field 8.
constexpr size_t cpio_header_len = 8 * C_NFIELDS - 2;
static_assert(cpio_header_len == 110);

constexpr u64 align4(u64 x) { return (x + 3) & ~u64(3); }

// Decodes the header at p; false on a character that is not hexadecimal.
bool decode_header(const unsigned char *p, unsigned int ch[C_NFIELDS])
{
	unsigned int width = 6;

	for (int i = 0; i < C_NFIELDS; i++) {
		unsigned int v = 0;

		for (unsigned int j = 0; j < width; j++) {
			unsigned char c = *p++;
			unsigned char x = c - '0';

			v <<= 4;
			if (x < 10) {
				v += x;
				continue;
			}
			x = (c | 0x20) - 'a';
			if (x < 6) {
				v += x + 10;
				continue;
			}
			return false;
		}
		ch[i] = v;
		width = 8;
	}
	return true;
}

} // namespace

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = {nullptr, 0, ""};
	const unsigned char *base = static_cast<const unsigned char *>(data);
	size_t mypathsize = strlen(path);
	// Positions are offsets from the archive start, so that no pointer is
	// ever formed beyond the archive and nothing can wrap.
	size_t off = 0;
	unsigned int ch[C_NFIELDS];

	while (len - off > cpio_header_len) {
		// Headers are 4-byte aligned; zeros pad between archives.
		if (!base[off]) {
			off += 4;
			continue;
		}
		if (!decode_header(base + off, ch))
			break;
		if (ch[C_MAGIC] - 0x070701 > 1)
			break;

		u64 name = off + cpio_header_len;
		u64 dptr = align4(name + ch[C_NAMESIZE]);
		u64 nptr = align4(dptr + ch[C_FILESIZE]);
		if (nptr > len)
			break;

		const char *entry = reinterpret_cast<const char *>(base + name);
		if ((ch[C_MODE] & 0170000) == 0100000 && ch[C_NAMESIZE] >= mypathsize &&
		    !memcmp(entry, path, mypathsize)) {
			// The name may lack its terminator in a damaged archive:
			// nothing of it is read beyond its stated size.
			size_t rest = ch[C_NAMESIZE] - mypathsize;

			if (nextoff)
				*nextoff = static_cast<long>(nptr);
			if (rest >= MAX_CPIO_FILE_NAME)
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n",
					static_cast<int>(strnlen(entry, ch[C_NAMESIZE])), entry,
					static_cast<int>(MAX_CPIO_FILE_NAME));
			size_t n = strnlen(entry + mypathsize, rest);
			if (n > MAX_CPIO_FILE_NAME - 1)
				n = MAX_CPIO_FILE_NAME - 1;
			memcpy(cd.name, entry + mypathsize, n);
			cd.name[n] = '\0';
			cd.data = const_cast<unsigned char *>(base + dptr);
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		off = nptr;
	}
	return cd;
}
