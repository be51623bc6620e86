// The write side, the readers and the consoles on the log's own ring; a
// test may point the log at a small private ring to make it wrap.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include <kavro/kmsg_dump.h>
#include <kavro/printk_ringbuffer.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/syslog.h>
#include "../../../kernel/printk/internal.h"
#include "host_layer.h"
#include "printf_services.h"
#include "printk_services.h"

namespace {

int store(const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	const int r = vprintk_store(0, LOGLEVEL_DEFAULT, nullptr, fmt, a);
	va_end(a);
	return r;
}
int emit(int facility, int level, const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	const int r = vprintk_emit(facility, level, nullptr, fmt, a);
	va_end(a);
	return r;
}

struct Rec {
	printk_info info;
	std::string text;
};
bool read_at(u64 seq, Rec *rec)
{
	static char buf[2048];
	printk_record r;
	prb_rec_init_rd(&r, &rec->info, buf, sizeof(buf));
	if (!prb_read_valid(prb, seq, &r))
		return false;
	rec->text.assign(buf, rec->info.text_len);
	return true;
}
// The newest record, finalized or not yet.
Rec newest()
{
	Rec rec{};
	const u64 next = prb_next_reserve_seq(prb);
	// A committed newest record becomes readable once finalized: force it.
	store("\n");
	EXPECT_TRUE(read_at(next - 1, &rec));
	return rec;
}

// A small ring the log can be pointed at.
struct SmallRing {
	char text[1024];
	prb_desc descs[16];
	printk_info infos[16];
	printk_ringbuffer rb;
	printk_ringbuffer *saved;
	SmallRing()
	{
		prb_init(&rb, text, 10, descs, 4, infos);
		saved = prb;
		prb = &rb;
	}
	~SmallRing() { prb = saved; }
};

class Printk : public ::testing::Test {
protected:
	void SetUp() override
	{
		printk_console_reset();
		printk_time = true;
		console_loglevel = 7;
		host::printk::set_syslog_capable(true);
		host::set_irq_context(false, false, false);
	}
};

TEST_F(Printk, LevelMarkersAndFlags)
{
	store(KERN_ERR KERN_CONT KERN_WARNING "marked\n");
	Rec r = newest();
	EXPECT_EQ(r.text, "marked");
	EXPECT_EQ(r.info.level, 3);
	EXPECT_EQ(r.info.flags, LOG_CONT | LOG_NEWLINE);

	store("plain\n");
	r = newest();
	EXPECT_EQ(r.info.level, 4); // default message level
	EXPECT_EQ(r.info.facility, 0);
}

TEST_F(Printk, ContinuationJoinsOnlyTheSameCaller)
{
	store("abc");
	store(KERN_CONT "def\n");
	Rec r = newest();
	EXPECT_EQ(r.text, "abcdef");
	EXPECT_EQ(r.info.flags & LOG_NEWLINE, LOG_NEWLINE);

	store("ghi");
	host::set_irq_context(true, false, false); // another caller
	const u64 before = prb_next_reserve_seq(prb);
	store(KERN_CONT "jkl\n");
	host::set_irq_context(false, false, false);
	EXPECT_EQ(prb_next_reserve_seq(prb), before + 1);
	r = newest();
	Rec first;
	ASSERT_TRUE(read_at(before - 1, &first));
	EXPECT_EQ(first.text, "ghi");
	ASSERT_TRUE(read_at(before, &r));
	EXPECT_EQ(r.text, "jkl");
	EXPECT_EQ(r.info.caller_id & 0x80000000u, 0x80000000u);
	EXPECT_EQ(r.info.flags, LOG_CONT | LOG_NEWLINE);
}

TEST_F(Printk, LongMessageIsCutTo1023Bytes)
{
	std::string big(3000, 'q');
	EXPECT_EQ(store("%s\n", big.c_str()), 1023);
	EXPECT_EQ(newest().text, std::string(1023, 'q'));
}

TEST_F(Printk, TextThatDoesNotFitIsTruncated)
{
	SmallRing ring;
	const u32 saved_len = log_buf_len;
	log_buf_len = 1024; // a truncated text takes at most a quarter
	EXPECT_EQ(store("%s\n", std::string(300, 'a').c_str()), 300);
	// 900 bytes cannot be placed after the first block nor from index 0.
	EXPECT_EQ(store("%s\n", std::string(900, 'y').c_str()), 255);
	EXPECT_EQ(newest().text, std::string(244, 'y') + "<truncated>");
	log_buf_len = saved_len;
}

TEST_F(Printk, RingFullOfUnfinishedRecordsDropsMessages)
{
	SmallRing ring;
	prb_reserved_entry e;
	printk_record r;
	prb_rec_init_wr(&r, 8);
	ASSERT_TRUE(prb_reserve(&e, prb, &r));
	r.info->text_len = 0;
	int stored = 0;
	for (int i = 0; i < 40; i++)
		stored += store("m%02d\n", i) > 0;
	EXPECT_EQ(stored, 14); // the held record stops the descriptor tail
	prb_final_commit(&e);
	EXPECT_EQ(store("again\n"), 5);
}

TEST_F(Printk, SuppressedLogStoresNothing)
{
	const u64 before = prb_next_reserve_seq(prb);
	printk_suppressed = true;
	EXPECT_EQ(emit(0, LOGLEVEL_DEFAULT, "lost\n"), 0);
	printk_suppressed = false;
	EXPECT_EQ(prb_next_reserve_seq(prb), before);
}

TEST_F(Printk, SyslogTextPrefixesEveryLine)
{
	store(KERN_NOTICE "one\ntwo\n");
	Rec rec = newest();
	char buf[128];
	memcpy(buf, rec.text.data(), rec.text.size());
	printk_record r;
	prb_rec_init_rd(&r, &rec.info, buf, sizeof(buf));
	rec.info.ts_nsec = 1500000000ULL;
	const size_t n = record_print_text(&r, true, true);
	EXPECT_EQ(std::string(buf, n), "<5>[    1.500000] one\n<5>[    1.500000] two\n");

	// Too small: the line that does not fit and all after it go.
	char small[28];
	memcpy(small, rec.text.data(), rec.text.size() < sizeof(small) ? rec.text.size() : sizeof(small));
	prb_rec_init_rd(&r, &rec.info, small, sizeof(small));
	const size_t m = record_print_text(&r, true, true);
	EXPECT_EQ(std::string(small, m), "<5>[    1.500000] one\n");
	EXPECT_EQ(small[m], 0);
}

TEST_F(Printk, KmsgLineFormatEscapesAndDictionary)
{
	dev_printk_info dev = {};
	strcpy(dev.subsystem, "pci");
	strcpy(dev.device, "+pci:00\\1");
	printk_info info = {};
	info.seq = 42;
	info.ts_nsec = 3999999;
	info.facility = 1;
	info.level = 6;
	info.flags = LOG_CONT;
	char buf[256];
	size_t n = info_print_ext_header(buf, sizeof(buf), &info);
	const char text[] = "a\x1b" "b\\c";
	n += msg_print_ext_body(buf + n, sizeof(buf) - n, text, 5, &dev);
	EXPECT_EQ(std::string(buf, n),
		  "14,42,3999,c;a\\x1bb\\x5cc\n SUBSYSTEM=pci\n DEVICE=+pci:00\\x5c1\n");
}

// The kmsg device through its file operations, user buffers included.
struct Kmsg {
	devkmsg_user *u = nullptr;
	explicit Kmsg(unsigned flags = KMSG_O_NONBLOCK) { EXPECT_EQ(kmsg_fops.open(&u, flags), 0); }
	~Kmsg() { kmsg_fops.release(u); }
	long read(std::string *out, size_t count = 2048)
	{
		std::vector<char> b(count + 1);
		long n = kmsg_fops.read(u, b.data(), count);
		if (n > 0)
			out->assign(b.data(), n);
		return n;
	}
};

TEST_F(Printk, KmsgReadSmallBufferSkipsTheRecord)
{
	Kmsg k;
	ASSERT_EQ(kmsg_fops.llseek(k.u, 0, KMSG_SEEK_END), 0);
	store("first\n");
	store("second\n");
	std::string s;
	EXPECT_EQ(k.read(&s, 1), -EINVAL);
	ASSERT_GT(k.read(&s), 0);
	EXPECT_NE(s.find(";second\n"), std::string::npos) << s;
	EXPECT_EQ(k.read(&s), -EAGAIN);
}

TEST_F(Printk, KmsgReportsLostRecordsOnce)
{
	SmallRing ring;
	Kmsg k;
	for (int i = 0; i < 40; i++)
		store("r%d\n", i);
	EXPECT_EQ(kmsg_fops.poll(k.u), KMSG_EPOLLIN | KMSG_EPOLLRDNORM | KMSG_EPOLLERR | KMSG_EPOLLPRI);
	std::string s;
	EXPECT_EQ(k.read(&s), -EPIPE);
	EXPECT_EQ(kmsg_fops.poll(k.u), KMSG_EPOLLIN | KMSG_EPOLLRDNORM);
	ASSERT_GT(k.read(&s), 0);
	const std::string expect = "," + std::to_string(prb_first_valid_seq(prb)) + ",";
	EXPECT_NE(s.find(expect), std::string::npos) << s;
}

TEST_F(Printk, KmsgSeek)
{
	SmallRing ring;
	Kmsg k;
	for (int i = 0; i < 40; i++)
		store("r%d\n", i);
	EXPECT_EQ(kmsg_fops.llseek(k.u, 1, KMSG_SEEK_SET), -ESPIPE);
	EXPECT_EQ(kmsg_fops.llseek(k.u, 0, 1), -EINVAL);
	EXPECT_EQ(kmsg_fops.llseek(k.u, 0, KMSG_SEEK_END), 0);
	std::string s;
	EXPECT_EQ(k.read(&s), -EAGAIN);
	EXPECT_EQ(kmsg_fops.llseek(k.u, 0, KMSG_SEEK_SET), 0);
	ASSERT_GT(k.read(&s), 0);
	EXPECT_NE(s.find(";r" + std::to_string(prb_first_valid_seq(prb)) + "\n"), std::string::npos) << s;
	// Data: from the clear position.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
	store("after clear\n");
	EXPECT_EQ(kmsg_fops.llseek(k.u, 0, KMSG_SEEK_DATA), 0);
	ASSERT_GT(k.read(&s), 0);
	EXPECT_NE(s.find(";after clear\n"), std::string::npos) << s;
}

TEST_F(Printk, KmsgWritePrefixes)
{
	struct Case {
		const char *in;
		int facility, level;
		const char *text;
	} cases[] = {
		{"<14>hello", 1, 6, "hello"},
		{"<3>err", 1, 3, "err"},
		{"<5x", 1, 4, "<5x"},
		{"<0>root", 1, 0, "root"},
		{"<191>local7", 23, 7, "local7"},
	};
	Kmsg k(KMSG_O_WRONLY);
	devkmsg_log = DEVKMSG_LOG_MASK_ON;
	for (const Case &c : cases) {
		EXPECT_EQ(kmsg_fops.write(k.u, c.in, strlen(c.in)), static_cast<long>(strlen(c.in)));
		Rec r = newest();
		EXPECT_EQ(r.text, c.text) << c.in;
		EXPECT_EQ(r.info.facility, c.facility) << c.in;
		EXPECT_EQ(r.info.level, c.level) << c.in;
	}
	std::string big(1025, 'b');
	EXPECT_EQ(kmsg_fops.write(k.u, big.data(), big.size()), -EINVAL);
	devkmsg_log = 0;
}

TEST_F(Printk, DevkmsgPolicy)
{
	EXPECT_EQ(devkmsg_sysctl_set_loglvl("on", 2), -EINVAL); // no newline
	EXPECT_STREQ(devkmsg_log_str, "ratelimit");
	EXPECT_EQ(devkmsg_sysctl_set_loglvl("onx\n", 4), -EINVAL);
	EXPECT_EQ(devkmsg_sysctl_set_loglvl("off\n", 4), 0);
	EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_OFF);
	devkmsg_user *u;
	EXPECT_EQ(kmsg_fops.open(&u, 0), -EPERM);
	EXPECT_EQ(devkmsg_sysctl_set_loglvl("ratelimit\n", 10), 0);
	EXPECT_EQ(devkmsg_log, 0u);
}

TEST_F(Printk, SyslogActionTable)
{
	struct Case {
		int action, len, result, loglevel_after;
	} cases[] = {
		{SYSLOG_ACTION_CONSOLE_LEVEL, 0, -EINVAL, 7},
		{SYSLOG_ACTION_CONSOLE_LEVEL, 9, -EINVAL, 7},
		{SYSLOG_ACTION_CONSOLE_LEVEL, 3, 0, 3},
		{SYSLOG_ACTION_CONSOLE_OFF, 0, 0, 1},
		{SYSLOG_ACTION_CONSOLE_ON, 0, 0, 3},
		{SYSLOG_ACTION_CONSOLE_ON, 0, 0, 3}, // nothing saved any more
		{SYSLOG_ACTION_CLOSE, 0, 0, 3},
		{SYSLOG_ACTION_OPEN, 0, 0, 3},
		{SYSLOG_ACTION_SIZE_BUFFER, 0, static_cast<int>(log_buf_len), 3},
		{11, 0, -EINVAL, 3},
		{-1, 0, -EINVAL, 3},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(do_syslog(c.action, nullptr, c.len, SYSLOG_FROM_READER), c.result) << c.action;
		EXPECT_EQ(console_loglevel, c.loglevel_after) << c.action;
	}
	minimum_console_loglevel = 4;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 4);
	minimum_console_loglevel = 1;
	char b[8];
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, b, -1, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, nullptr, 8, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, b, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, reinterpret_cast<char *>(0xbffffff0), 64, SYSLOG_FROM_READER),
		  -EFAULT);
}

TEST_F(Printk, SyslogPermissions)
{
	host::printk::set_syslog_capable(false);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
	dmesg_restrict = 0;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), static_cast<int>(log_buf_len));
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_PROC), 0);
	dmesg_restrict = 1;
}

TEST_F(Printk, SyslogReadInPiecesKeepsTheTimeStampSetting)
{
	SmallRing ring;
	char all[4096];
	// Consume everything first.
	while (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER) > 0)
		do_syslog(SYSLOG_ACTION_READ, all, sizeof(all), SYSLOG_FROM_READER);
	store(KERN_INFO "piecewise\n");
	const int unread = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER);
	EXPECT_EQ(unread, static_cast<int>(strlen("<6>[    0.000000] piecewise\n")));
	char piece[10];
	std::string got;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, piece, 10, SYSLOG_FROM_READER), 10);
	got.append(piece, 10);
	printk_time = false; // changing it midway does not change the record
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), unread - 10);
	int n;
	while ((n = do_syslog(SYSLOG_ACTION_READ, piece, 10, SYSLOG_FROM_READER)) > 0) {
		got.append(piece, n);
		if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER) == 0)
			break;
	}
	EXPECT_EQ(got, "<6>[    0.000000] piecewise\n");
}

TEST_F(Printk, SyslogReadAllKeepsTheNewestThatFit)
{
	SmallRing ring;
	printk_time = false;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
	store("aa\n");
	store("bb\n");
	store("cc\n");
	char buf[64];
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, 13, SYSLOG_FROM_READER), 12);
	EXPECT_EQ(std::string(buf, 12), "<4>bb\n<4>cc\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_CLEAR, buf, sizeof(buf), SYSLOG_FROM_READER), 18);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER), 0);
}

TEST_F(Printk, DumpIteratorReturnsOlderBlocksUntilDone)
{
	SmallRing ring;
	printk_time = false;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
	for (int i = 0; i < 6; i++)
		store("line%d\n", i);
	kmsg_dump_iter it;
	kmsg_dump_rewind(&it);
	char buf[16];
	size_t len;
	std::vector<std::string> blocks;
	while (kmsg_dump_get_buffer(&it, false, buf, sizeof(buf), &len))
		blocks.emplace_back(buf, len);
	ASSERT_EQ(blocks.size(), 3u);
	EXPECT_EQ(blocks[0], "line4\nline5\n");
	EXPECT_EQ(blocks[2], "line0\nline1\n");

	// A buffer too small for any whole record still moves on.
	kmsg_dump_rewind(&it);
	int calls = 0;
	while (kmsg_dump_get_buffer(&it, false, buf, 4, &len) && calls < 100)
		calls++;
	EXPECT_EQ(calls, 6);

	kmsg_dump_rewind(&it);
	ASSERT_TRUE(kmsg_dump_get_line(&it, true, buf, sizeof(buf), &len));
	EXPECT_EQ(std::string(buf, len), "<4>line0\n");
}

int dumps;
void count_dump(kmsg_dumper *, kmsg_dump_detail *d) { dumps += d->reason; }

TEST_F(Printk, DumperRegistrationAndLimits)
{
	kmsg_dumper d = {};
	EXPECT_EQ(kmsg_dump_register(&d), -EINVAL);
	d.dump = count_dump;
	EXPECT_EQ(kmsg_dump_register(&d), 0);
	EXPECT_EQ(kmsg_dump_register(&d), -EBUSY);
	dumps = 0;
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump(KMSG_DUMP_SHUTDOWN); // above the default limit
	EXPECT_EQ(dumps, KMSG_DUMP_OOPS);
	EXPECT_EQ(kmsg_dump_unregister(&d), 0);
	EXPECT_EQ(kmsg_dump_unregister(&d), -EINVAL);
	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_EMERG), "Emergency");
	EXPECT_STREQ(kmsg_dump_reason_str(static_cast<kmsg_dump_reason>(9)), "Unknown");
}

} // namespace
