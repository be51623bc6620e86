#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/printk.h>
#include <kavro/seq_buf.h>
#include <kavro/string.h>
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

struct SeqBufTest : ::testing::Test {
	void SetUp() override
	{
		host::printk_clear();
		host::set_user_copy_limit(-1);
	}
	void TearDown() override { host::set_user_copy_limit(-1); }
};

TEST_F(SeqBufTest, FillsToTheByteThenKeepsTheOverflowMark)
{
	char storage[4 + 4];
	memset(storage, 'x', sizeof(storage));
	struct seq_buf s;
	seq_buf_init(&s, storage, 4);

	EXPECT_EQ(seq_buf_puts(&s, "abc"), 0);
	EXPECT_EQ(s.len, 3u);
	EXPECT_EQ(storage[3], '\0'); // the string stays terminated
	EXPECT_EQ(seq_buf_putc(&s, 'd'), 0);
	EXPECT_EQ(s.len, 4u);
	EXPECT_FALSE(seq_buf_has_overflowed(&s));

	EXPECT_EQ(seq_buf_putc(&s, 'e'), -1);
	EXPECT_EQ(s.len, 5u);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	// Later appends see no room, whatever their size, and keep the mark.
	EXPECT_EQ(seq_buf_puts(&s, ""), -1);
	EXPECT_EQ(seq_buf_putmem(&s, "", 0), -1);
	EXPECT_EQ(seq_buf_printf(&s, "%s", ""), -1);
	EXPECT_EQ(s.len, 5u);
	// Nothing was written past the buffer.
	EXPECT_EQ(std::string(storage + 4, 4), "xxxx");
	EXPECT_EQ(std::string(storage, 4), "abcd");
}

TEST_F(SeqBufTest, PutsNeedsRoomForTheTerminator)
{
	char storage[4];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	EXPECT_EQ(seq_buf_puts(&s, "abcd"), -1);
	EXPECT_EQ(s.len, 5u);
}

TEST_F(SeqBufTest, PutmemFitsExactlyOrNotAtAll)
{
	struct {
		size_t used, add;
		int ret;
		size_t len;
	} cases[] = {
		{0, 8, 0, 8}, {3, 5, 0, 8}, {3, 6, -1, 9}, {8, 0, 0, 8}, {8, 1, -1, 9}, {0, 9, -1, 9},
	};
	for (auto &c : cases) {
		char storage[8] = {};
		struct seq_buf s = {storage, sizeof(storage), c.used};
		EXPECT_EQ(seq_buf_putmem(&s, "123456789", c.add), c.ret) << c.used << "+" << c.add;
		EXPECT_EQ(s.len, c.len) << c.used << "+" << c.add;
	}
}

TEST_F(SeqBufTest, PrintfKeepsTextOnlyWithRoomForItsTerminator)
{
	char storage[10];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	ASSERT_EQ(seq_buf_puts(&s, "01234"), 0);

	// Exactly 5 bytes free: 5 characters do not fit with the terminator.
	struct seq_buf t = s;
	EXPECT_EQ(seq_buf_printf(&t, "%s", "abcde"), -1);
	EXPECT_EQ(t.len, t.size + 1);

	EXPECT_EQ(seq_buf_printf(&s, "%d%c", 12, 'x'), 0);
	EXPECT_EQ(s.len, 8u);
	EXPECT_STREQ(seq_buf_str(&s), "0123412x");
}

TEST_F(SeqBufTest, ZeroSizedBufferWarnsOnEveryAppend)
{
	char storage[1] = {'z'};
	struct seq_buf s = {storage, 0, 0};
	EXPECT_EQ(seq_buf_putc(&s, 'a'), -1);
	EXPECT_EQ(seq_buf_puts(&s, "a"), -1);
	EXPECT_EQ(seq_buf_printf(&s, "a"), -1);
	EXPECT_EQ(host::warn_count(), 3);
	EXPECT_EQ(storage[0], 'z');
	EXPECT_STREQ(seq_buf_str(&s), "");
}

TEST_F(SeqBufTest, PutmemHexWritesLittleEndianChunks)
{
	const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	char storage[64];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	EXPECT_EQ(seq_buf_putmem_hex(&s, bytes, sizeof(bytes)), 0);
	EXPECT_STREQ(seq_buf_str(&s), "0807060504030201 09 ");

	const unsigned char high[] = {0xab, 0xcd};
	seq_buf_clear(&s);
	EXPECT_EQ(seq_buf_putmem_hex(&s, high, 2), 0);
	EXPECT_STREQ(seq_buf_str(&s), "cdab ");

	// The second chunk does not fit: the first stays, the mark is set.
	char small[19];
	seq_buf_init(&s, small, sizeof(small));
	EXPECT_EQ(seq_buf_putmem_hex(&s, bytes, sizeof(bytes)), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(std::string(small, 17), "0807060504030201 ");
}

TEST_F(SeqBufTest, ToUserCopiesFromStartAndReportsErrors)
{
	char storage[8];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	ASSERT_EQ(seq_buf_puts(&s, "hello"), 0);
	char user[16];

	memset(user, 0, sizeof(user));
	EXPECT_EQ(seq_buf_to_user(&s, user, 1, 100), 4);
	EXPECT_STREQ(user, "ello");
	memset(user, 0, sizeof(user));
	EXPECT_EQ(seq_buf_to_user(&s, user, 0, 2), 2);
	EXPECT_STREQ(user, "he");
	EXPECT_EQ(seq_buf_to_user(&s, user, 0, 0), 0);
	EXPECT_EQ(seq_buf_to_user(&s, user, 5, 1), -EBUSY);
	EXPECT_EQ(seq_buf_to_user(&s, user, 6, 1), -EBUSY);
	EXPECT_EQ(seq_buf_to_user(&s, user, 0, -1), -EINVAL);

	host::set_user_copy_limit(0);
	EXPECT_EQ(seq_buf_to_user(&s, user, 0, 5), -EFAULT);
	host::set_user_copy_limit(3);
	EXPECT_EQ(seq_buf_to_user(&s, user, 0, 5), 3);
	host::set_user_copy_limit(-1);

	// An overflowed buffer hands out its size, never the mark's extra byte.
	ASSERT_EQ(seq_buf_puts(&s, "toolong"), -1);
	EXPECT_EQ(seq_buf_to_user(&s, user, 0, 100), 8);
	EXPECT_EQ(seq_buf_to_user(&s, user, 8, 100), -EBUSY);
}

TEST_F(SeqBufTest, DoPrintkLogsLineByLine)
{
	char storage[16];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	ASSERT_EQ(seq_buf_puts(&s, "a\nb"), 0);
	seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_STREQ(host::printk_log(), KERN_INFO "a\n" KERN_INFO "b\n");

	host::printk_clear();
	seq_buf_clear(&s);
	seq_buf_do_printk(&s, KERN_INFO);
	ASSERT_EQ(seq_buf_puts(&s, "x\ny\n"), 0);
	seq_buf_do_printk(&s, KERN_ERR);
	EXPECT_STREQ(host::printk_log(), KERN_ERR "x\n" KERN_ERR "y\n");

	// A full buffer gives up its last byte for the terminator.
	host::printk_clear();
	char full[4];
	seq_buf_init(&s, full, sizeof(full));
	seq_buf_putmem(&s, "abcdef", 4);
	seq_buf_do_printk(&s, "");
	EXPECT_STREQ(host::printk_log(), "abc\n");
}

TEST_F(SeqBufTest, PrintSeqWritesTheContent)
{
	char storage[8], out[32];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	ASSERT_EQ(seq_buf_puts(&s, "abc"), 0);
	host::seq_sink sink = {out, sizeof(out), 0};
	EXPECT_EQ(seq_buf_print_seq(host::as_seq_file(&sink), &s), 0);
	EXPECT_EQ(std::string(out, sink.count), "abc");

	// An overflowed buffer writes what it holds, not the mark's extra byte.
	ASSERT_EQ(seq_buf_putmem(&s, "defgh", 5), 0);
	ASSERT_EQ(seq_buf_putc(&s, 'i'), -1);
	EXPECT_EQ(seq_buf_print_seq(host::as_seq_file(&sink), &s), 0);
	EXPECT_EQ(std::string(out, sink.count), "abcabcdefgh");

	// The seq_file's own overflow comes back to the caller.
	host::seq_sink tiny = {out, 4, 0};
	EXPECT_EQ(seq_buf_print_seq(host::as_seq_file(&tiny), &s), -1);
}

TEST_F(SeqBufTest, HexDumpAppendsRowsAndStopsAtTheFirstFailure)
{
	unsigned char data[20];
	for (int i = 0; i < 20; i++)
		data[i] = i;
	char storage[256];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	EXPECT_EQ(seq_buf_hex_dump(&s, "p:", DUMP_PREFIX_OFFSET, 16, 1, data, sizeof(data), false), 0);
	EXPECT_STREQ(seq_buf_str(&s),
		     "p:00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
		     "p:00000010: 10 11 12 13\n");

	seq_buf_clear(&s);
	EXPECT_EQ(seq_buf_hex_dump(&s, "", DUMP_PREFIX_NONE, 16, 4, data, 4, false), 0);
	EXPECT_STREQ(seq_buf_str(&s), "03020100\n");

	char small[40];
	seq_buf_init(&s, small, sizeof(small));
	EXPECT_EQ(seq_buf_hex_dump(&s, "", DUMP_PREFIX_NONE, 16, 1, data, sizeof(data), false), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

TEST_F(SeqBufTest, PathIsEscapedIntoTheFreeSpace)
{
	char storage[32];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	ASSERT_EQ(seq_buf_puts(&s, "at "), 0);
	EXPECT_EQ(seq_buf_path(&s, host::as_path("/a b/c"), " \t"), 9);
	EXPECT_STREQ(seq_buf_str(&s), "at /a\\040b/c");

	// A name that does not fit, and an escape that does not fit.
	char small[8];
	seq_buf_init(&s, small, sizeof(small));
	EXPECT_EQ(seq_buf_path(&s, host::as_path("/too/long"), ""), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	seq_buf_init(&s, small, sizeof(small));
	EXPECT_EQ(seq_buf_path(&s, host::as_path("  "), " "), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(seq_buf_path(&s, host::as_path("/"), ""), -1);
}

} // namespace
