// Sequence files through their read and seek operations: records are
// delivered whole however the reader slices the text, the buffer grows for
// large records, reads at any position replay the walk, and the printing
// functions keep whole records or mark the buffer full.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/hex.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/read_write.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uio.h>

namespace {
// A producer of numbered records: record i is "<i>:" followed by fill
// characters up to len[i] bytes and a newline. A record whose length is 0
// is skipped by its show (returns SEQ_SKIP after printing).
struct records {
	unsigned int n;
	unsigned int len[8];
	bool stuck_next; // next does not advance the position
	int fail_start;  // start answers this error
	int starts, stops;
};

records *rec_of(struct seq_file *m) { return static_cast<records *>(m->private_data); }

void *rec_start(struct seq_file *m, s64 *pos)
{
	rec_of(m)->starts++;
	if (rec_of(m)->fail_start)
		return ERR_PTR<void>(rec_of(m)->fail_start);
	return *pos < rec_of(m)->n ? reinterpret_cast<void *>(static_cast<uintptr_t>(*pos + 1)) : nullptr;
}
void rec_stop(struct seq_file *m, void *) { rec_of(m)->stops++; }
void *rec_next(struct seq_file *m, void *v, s64 *pos)
{
	if (rec_of(m)->stuck_next) // the runner fixes the index up for it
		return *pos + 1 < rec_of(m)->n ? reinterpret_cast<void *>(static_cast<uintptr_t>(*pos + 2)) : nullptr;
	++*pos;
	return *pos < rec_of(m)->n ? reinterpret_cast<void *>(static_cast<uintptr_t>(*pos + 1)) : nullptr;
}
int rec_show(struct seq_file *m, void *v)
{
	const unsigned int i = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(v)) - 1;
	const unsigned int len = rec_of(m)->len[i];
	seq_printf(m, "%u:", i);
	if (!len)
		return SEQ_SKIP;
	for (unsigned int k = 3; k < len; k++)
		seq_putc(m, static_cast<char>('a' + (i + k) % 26));
	seq_putc(m, '\n');
	return 0;
}
const struct seq_file_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

// The text the producer stands for, built directly.
size_t expected_text(const records &r, char *out, size_t cap)
{
	size_t n = 0;
	for (unsigned int i = 0; i < r.n; i++) {
		if (!r.len[i])
			continue;
		char head[16];
		const int h = snprintf(head, sizeof(head), "%u:", i);
		for (int k = 0; k < h && n < cap; k++)
			out[n++] = head[k];
		for (unsigned int k = 3; k < r.len[i] && n < cap; k++)
			out[n++] = static_cast<char>('a' + (i + k) % 26);
		if (n < cap)
			out[n++] = '\n';
	}
	return n;
}

struct seq_fixture {
	struct file file;
	records r;
	seq_fixture() : file{}, r{}
	{
		file.f_mode = FM_READ | FM_CAN_READ | FM_PREAD | FM_PWRITE | FM_SEEK;
	}
	int open()
	{
		const int err = seq_open(&file, &rec_ops);
		if (!err)
			m()->private_data = &r;
		return err;
	}
	struct seq_file *m() { return static_cast<struct seq_file *>(file.private_data); }
	ssize_t read_at(s64 pos, void *buf, size_t len, s64 *end = nullptr)
	{
		struct kvec iov = {buf, len};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_DEST, &iov, 1, len);
		struct kiocb kiocb = {};
		kiocb.ki_filp = &file;
		kiocb.ki_pos = pos;
		const ssize_t ret = seq_read_iter(&kiocb, &iter);
		if (end)
			*end = kiocb.ki_pos;
		return ret;
	}
	~seq_fixture()
	{
		if (file.private_data)
			seq_release(nullptr, &file);
	}
};

constexpr size_t BIG = 32768;
} // namespace

KTEST(seq_file, records_whole_whatever_the_read_size)
{
	// Small, skipped and page-sized records; one that is exactly the
	// buffer's size (4096) must count as not fitting.
	const struct {
		unsigned int n;
		unsigned int len[8];
		u32 size_after; // buffer size once everything was read
	} cases[] = {
		{3, {10, 20, 30}, 4096},
		{4, {10, 0, 30, 0}, 4096},
		{3, {100, 5000, 100}, 8192},
		{2, {4096, 10}, 8192},
		{2, {4095, 10}, 4096},
		{2, {9000, 17000}, 32768},
	};
	char *want = static_cast<char *>(kmalloc(BIG * 2, GFP_KERNEL));
	char *got = want + BIG;
	for (const auto &c : cases) {
		static const size_t chunks[] = {1, 7, 4096, BIG};
		for (size_t chunk : chunks) {
			seq_fixture f;
			KEXPECT_EQ(f.open(), 0);
			f.r.n = c.n;
			memcpy(f.r.len, c.len, sizeof(c.len));
			const size_t total = expected_text(f.r, want, BIG);
			size_t have = 0;
			s64 pos = 0;
			ssize_t ret;
			// Long 1-byte runs: only over the first few hundred bytes.
			const size_t stop = chunk == 1 ? 300 : BIG;
			while (have < stop && (ret = f.read_at(pos, got + have, chunk < BIG - have ? chunk : BIG - have,
							       &pos)) > 0) {
				KEXPECT_LE(static_cast<size_t>(ret), chunk);
				have += static_cast<size_t>(ret);
			}
			if (chunk == 1) {
				KEXPECT_EQ(memcmp(got, want, have), 0);
				continue;
			}
			KEXPECT_EQ(have, total);
			KEXPECT_EQ(pos, static_cast<s64>(total));
			KEXPECT_EQ(memcmp(got, want, total), 0);
			KEXPECT_EQ(f.m()->size, c.size_after);
			KEXPECT_EQ(f.r.starts - f.r.stops, 0);
			KEXPECT_EQ(f.read_at(pos, got, 10), 0); // the end stays the end
		}
	}
	kfree(want);
}

KTEST(seq_file, pread_and_seek_replay_the_walk)
{
	char *want = static_cast<char *>(kmalloc(BIG * 2, GFP_KERNEL));
	char *got = want + BIG;
	seq_fixture f;
	KEXPECT_EQ(f.open(), 0);
	f.r.n = 6;
	const unsigned int lens[] = {300, 200, 150, 0, 400, 90};
	memcpy(f.r.len, lens, sizeof(lens));
	const size_t total = expected_text(f.r, want, BIG);
	// Positional writes are refused on sequence files.
	KEXPECT_EQ(f.file.f_mode & FM_PWRITE, 0u);

	s64 pos = 0;
	KEXPECT_EQ(f.read_at(0, got, 500, &pos), 500);
	// Back to 100: the walk is replayed and the bytes from 100 come back.
	KEXPECT_EQ(f.read_at(100, got, 50), 50);
	KEXPECT_EQ(memcmp(got, want + 100, 50), 0);
	// Onward from where the positional read stopped.
	KEXPECT_EQ(f.read_at(150, got, 400), 400);
	KEXPECT_EQ(memcmp(got, want + 150, 400), 0);

	// Seeks: from the start or the current position, never from the end.
	f.file.f_pos = 0;
	KEXPECT_EQ(seq_lseek(&f.file, 0, SEEK_END), -EINVAL);
	KEXPECT_EQ(seq_lseek(&f.file, -1, SEEK_SET), -EINVAL);
	KEXPECT_EQ(seq_lseek(&f.file, 333, SEEK_SET), 333);
	KEXPECT_EQ(seq_lseek(&f.file, 7, SEEK_CUR), 340);
	KEXPECT_EQ(f.file.f_pos, 340);
	KEXPECT_EQ(f.read_at(340, got, 100), 100);
	KEXPECT_EQ(memcmp(got, want + 340, 100), 0);
	KEXPECT_EQ(seq_lseek(&f.file, -10000, SEEK_CUR), -EINVAL);
	// Beyond the end: the seek succeeds, the read finds nothing.
	KEXPECT_EQ(seq_lseek(&f.file, static_cast<s64>(total) + 1000, SEEK_SET), static_cast<s64>(total) + 1000);
	KEXPECT_EQ(f.read_at(static_cast<s64>(total) + 1000, got, 100), 0);
	// Replays past the skipped record land where reads do.
	KEXPECT_EQ(f.read_at(700, got, 100), 100);
	KEXPECT_EQ(memcmp(got, want + 700, 100), 0);
	KEXPECT_EQ(seq_lseek(&f.file, 660, SEEK_SET), 660);
	KEXPECT_EQ(f.read_at(660, got, 30), 30);
	KEXPECT_EQ(memcmp(got, want + 660, 30), 0);
	// And a read from 0 starts afresh.
	KEXPECT_EQ(f.read_at(0, got, BIG), static_cast<ssize_t>(total));
	KEXPECT_EQ(memcmp(got, want, total), 0);
	// Every walk, replayed or not, was ended.
	KEXPECT_EQ(f.r.starts, f.r.stops);
	// A producer error ends reads and seeks, and a seek that failed starts
	// the file afresh.
	f.r.fail_start = -EIO;
	KEXPECT_EQ(f.read_at(5, got, 10), -EIO);
	KEXPECT_EQ(seq_lseek(&f.file, 20, SEEK_SET), -EIO);
	KEXPECT_EQ(f.file.f_pos, 0);
	KEXPECT_EQ(f.r.starts, f.r.stops);
	f.r.fail_start = 0;
	KEXPECT_EQ(f.read_at(0, got, 10), 10);
	KEXPECT_EQ(memcmp(got, want, 10), 0);

	// A replay that meets a record larger than the buffer grows it first.
	seq_fixture g;
	KEXPECT_EQ(g.open(), 0);
	g.r.n = 3;
	g.r.len[0] = 100;
	g.r.len[1] = 5000;
	g.r.len[2] = 100;
	const size_t gtotal = expected_text(g.r, want, BIG);
	KEXPECT_EQ(seq_lseek(&g.file, 3000, SEEK_SET), 3000);
	KEXPECT_EQ(g.read_at(3000, got, BIG), static_cast<ssize_t>(gtotal - 3000));
	KEXPECT_EQ(memcmp(got, want + 3000, gtotal - 3000), 0);
	KEXPECT_EQ(g.m()->size, 8192u);
	KEXPECT_EQ(g.r.starts, g.r.stops);
	kfree(want);
}

KTEST(seq_file, next_that_does_not_advance_is_reported_and_fixed)
{
	seq_fixture f;
	KEXPECT_EQ(f.open(), 0);
	f.r.n = 3;
	f.r.len[0] = f.r.len[1] = f.r.len[2] = 8;
	f.r.stuck_next = true;
	char buf[64] = {};
	ktest_log::capture_start();
	const ssize_t n = f.read_at(0, buf, sizeof(buf));
	ktest_log::capture_stop();
	ktest_log::captured[ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len : sizeof(ktest_log::captured) - 1] = '\0';
	KEXPECT_EQ(n, 24);
	KEXPECT_TRUE(strstr(ktest_log::captured, "seq_file: buggy .next function") != nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "did not update position index") != nullptr);
}

namespace {
int hello_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%s %d\n", static_cast<const char *>(m->private_data), v == SEQ_START_TOKEN);
	return 0;
}
} // namespace

KTEST(seq_file, single_reports)
{
	struct file file = {};
	file.f_mode = FM_READ;
	char data[] = "hello";
	KEXPECT_EQ(single_open_size(&file, hello_show, data, 100), 0);
	auto *m = static_cast<struct seq_file *>(file.private_data);
	KEXPECT_EQ(m->size, 100u);
	char buf[32] = {};
	struct kvec iov = {buf, sizeof(buf)};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, sizeof(buf));
	struct kiocb kiocb = {};
	kiocb.ki_filp = &file;
	KEXPECT_EQ(seq_read_iter(&kiocb, &iter), 8);
	KEXPECT_STREQ(buf, "hello 1\n");
	KEXPECT_EQ(m->size, 100u); // no growth was needed
	KEXPECT_EQ(single_release(nullptr, &file), 0);
	file.private_data = nullptr;
	// Larger than any transfer: refused before anything is made.
	KEXPECT_EQ(single_open_size(&file, hello_show, data, 0x7ffff001), -ENOMEM);
	KEXPECT_TRUE(file.private_data == nullptr);
}

KTEST(seq_file, printing_functions_keep_whole_records)
{
	char buf[32];
	struct seq_file m = {};
	m.buf = buf;
	const struct {
		u32 size;
		int op; // 0 ull width, 1 ll, 2 hex, 3 pad to 8 then 'x', 4 write "abcdef"
		const char *delim;
		long long value;
		unsigned int width;
		const char *text; // null: the buffer is marked full
	} cases[] = {
		{32, 0, " ", 42, 0, " 42"},
		{32, 0, "", 7, 5, "    7"},
		{32, 0, ", ", 123456789012ULL, 0, ", 123456789012"},
		{4, 0, " ", 12345, 0, nullptr},
		{32, 1, " ", -5, 0, " -5"},
		{32, 1, nullptr, -1234567, 0, "-1234567"},
		{32, 1, " ", 0, 0, " 0"},
		{3, 1, " ", 5, 0, nullptr},
		{32, 2, " ", 0, 0, " 0"},
		{32, 2, " ", 0xabc, 8, " 00000abc"},
		{32, 2, "", 0xdeadbeefcafeULL, 4, "deadbeefcafe"},
		{5, 2, "", 0x123456, 0, nullptr},
		{32, 3, nullptr, 0, 8, "        x"},
		{4, 3, nullptr, 0, 8, nullptr},
		{7, 4, nullptr, 0, 0, "abcdef"},
		{6, 4, nullptr, 0, 0, nullptr}, // exactly full counts as overflow
	};
	for (const auto &c : cases) {
		m.size = c.size;
		m.count = 0;
		memset(buf, 0, sizeof(buf));
		switch (c.op) {
		case 0:
			seq_put_decimal_ull_width(&m, c.delim, static_cast<unsigned long long>(c.value), c.width);
			break;
		case 1:
			seq_put_decimal_ll(&m, c.delim, c.value);
			break;
		case 2:
			seq_put_hex_ll(&m, c.delim, static_cast<unsigned long long>(c.value), c.width);
			break;
		case 3:
			seq_setwidth(&m, c.width);
			seq_pad(&m, 'x');
			break;
		case 4:
			seq_write(&m, "abcdef", 6);
			break;
		}
		if (!c.text) {
			KEXPECT_TRUE(seq_has_overflowed(&m));
			continue;
		}
		KEXPECT_EQ(m.count, strlen(c.text));
		buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = '\0';
		KEXPECT_STREQ(buf, c.text);
	}
	// A formatted text that does not fit leaves the buffer marked full.
	m.size = 8;
	m.count = 0;
	seq_printf(&m, "%s", "12345678");
	KEXPECT_TRUE(seq_has_overflowed(&m));
	m.count = 0;
	seq_printf(&m, "%d-%d", 12, 34);
	KEXPECT_EQ(m.count, 5u);
	// The hex dump: offset prefix, bytes and text column, one line per row;
	// a row that does not fit marks the buffer full.
	char wide[160];
	m.buf = wide;
	m.size = sizeof(wide);
	m.count = 0;
	const u8 bytes[20] = {0x41, 0x42, 0x00, 0xff};
	seq_hex_dump(&m, "p", DUMP_PREFIX_OFFSET, 16, 1, bytes, sizeof(bytes), true);
	wide[m.count < sizeof(wide) ? m.count : sizeof(wide) - 1] = '\0';
	KEXPECT_EQ(strncmp(wide, "p00000000: 41 42 00 ff 00 ", 26), 0);
	const char *second = strchr(wide, '\n');
	KEXPECT_TRUE(second && !strncmp(second, "\np00000010: 00 00 00 00 ", 24));
	KEXPECT_TRUE(strstr(wide, "AB..") != nullptr);
	KEXPECT_EQ(wide[m.count - 1], '\n');
	m.size = 40;
	m.count = 0;
	seq_hex_dump(&m, "p", DUMP_PREFIX_OFFSET, 16, 1, bytes, sizeof(bytes), true);
	KEXPECT_TRUE(seq_has_overflowed(&m));
}

KTEST(seq_file, mangle_path_escapes_in_place)
{
	const struct {
		const char *in;
		int offset; // where the source lies after the destination
		const char *out; // null: the escapes overtake the source
	} cases[] = {
		{"a b", 4, "a\\040b"},
		{"x\ny\\", 8, "x\\012y\\134"},
		{"plain", 0, "plain"},
		{" ", 2, nullptr},
	};
	for (const auto &c : cases) {
		char buf[64] = {};
		strcpy(buf + c.offset, c.in);
		char *end = mangle_path(buf, buf + c.offset, " \t\n\\");
		if (!c.out) {
			KEXPECT_TRUE(end == nullptr);
			continue;
		}
		KEXPECT_TRUE(end != nullptr);
		if (end) {
			*end = '\0';
			KEXPECT_STREQ(buf, c.out);
		}
	}
}
