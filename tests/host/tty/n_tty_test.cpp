// N_TTY on a fake line: canonical reads, line editing, echo, signal
// characters, output post-processing, the core's write chunking and the
// flip buffers between a driver and the discipline.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/pid.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>

int kill_pgrp(struct pid *pid, int sig, int priv);

namespace {

// Signal numbers as the kernel has them (the C library's macros are in the way here).
constexpr int KSIGINT = 2, KSIGQUIT = 3;

std::vector<std::pair<struct pid *, int>> signals_sent;

// The fake line: everything written goes to out; room is configurable.
struct FakeLine {
	std::string out;
	unsigned int room = 4096;
};
FakeLine *line;

ssize_t fake_write(struct tty_struct *, const u8 *buf, size_t count)
{
	size_t n = count < line->room ? count : line->room;
	line->out.append(reinterpret_cast<const char *>(buf), n);
	line->room -= n;
	return n;
}
unsigned int fake_write_room(struct tty_struct *) { return line->room; }

const struct tty_operations fake_ops = {
	.write = fake_write,
	.write_room = fake_write_room,
};

// A discipline that only records the sizes its write is handed.
std::vector<size_t> ldisc_writes;
ssize_t recording_write(struct tty_struct *, struct file *, const u8 *, size_t nr)
{
	ldisc_writes.push_back(nr);
	return nr;
}
struct tty_ldisc_ops recording_ldisc = {
	.name = "recording",
	.num = 5,
	.write = recording_write,
};

const struct file_operations test_tty_fops = {
	.read = tty_read,
	.write = tty_write,
};

class NTty : public ::testing::Test {
protected:
	FakeLine fake;
	struct tty_driver *driver = nullptr;
	struct tty_struct *tty = nullptr;
	struct tty_port port;
	struct file file{};
	struct tty_file_private priv{};
	struct pid group{};

	void SetUp() override
	{
		line = &fake;
		signals_sent.clear();
		ldisc_writes.clear();
		n_tty_init();
		driver = tty_alloc_driver(1, TTY_DRIVER_RESET_TERMIOS);
		ASSERT_FALSE(IS_ERR(driver));
		driver->name = "ttyT";
		driver->type = TTY_DRIVER_TYPE_SERIAL;
		driver->init_termios = tty_std_termios;
		tty_set_operations(driver, &fake_ops);
		tty_port_init(&port);
		tty = alloc_tty_struct(driver, 0);
		ASSERT_NE(tty, nullptr);
		tty_init_termios(tty);
		tty->port = &port;
		port.itty = tty;
		ASSERT_EQ(tty_ldisc_setup(tty, nullptr), 0);
		refcount_set(&group.refs, 1);
		tty->ctrl.pgrp = &group;
		file.f_op = &test_tty_fops;
		file.f_flags = O_NONBLOCK;
		priv.tty = tty;
		priv.file = &file;
		file.private_data = &priv;
	}
	void TearDown() override
	{
		tty->ctrl.pgrp = nullptr;
		tty_ldisc_release(tty);
		free_tty_struct(tty);
		tty_port_destroy(&port);
		tty_driver_kref_put(driver);
	}

	void receive(const std::string &s) { tty->ldisc->ops->receive_buf(tty, reinterpret_cast<const u8 *>(s.data()), nullptr, s.size()); }
	// One read(2) of at most count bytes; the bytes, or "ERR<n>".
	std::string read(size_t count)
	{
		char buf[256] = {};
		ssize_t n = tty_read(&file, buf, count, nullptr);
		if (n < 0)
			return "ERR" + std::to_string(n);
		return std::string(buf, n);
	}
	ssize_t write(const std::string &s) { return tty_write(&file, s.data(), s.size(), nullptr); }
	void set_lflag(u32 on, u32 off)
	{
		struct kernel_termios t = tty->termios;
		t.c_lflag = (t.c_lflag | on) & ~off;
		tty_set_termios(tty, &t);
	}
};

} // namespace

// The one task of this program: a real record, so signal checks read it.
struct task_struct test_task;
struct task_struct *get_current() { return &test_task; }

// The process side is a recorder here.
int kill_pgrp(struct pid *pid, int sig, int priv)
{
	signals_sent.emplace_back(pid, sig);
	return 0;
}

TEST_F(NTty, CanonicalReadStopsAtEachLineEnd)
{
	receive("ab\ncd\n");
	EXPECT_EQ(read(2), "ab");
	EXPECT_EQ(read(2), "\n");
	EXPECT_EQ(read(10), "cd\n");
	EXPECT_EQ(read(10), "ERR" + std::to_string(-EAGAIN));
}

TEST_F(NTty, CanonicalReadAcrossTheRingEnd)
{
	// Move the ring positions to three bytes before the end.
	set_lflag(0, ECHO);
	std::string first(4092, 'x');
	receive(first + "\n");
	std::string got;
	for (std::string part; !(part = read(200)).starts_with("ERR");)
		got += part;
	EXPECT_EQ(got, first + "\n");
	// One line ends before the wrap, the next after it.
	receive("ab\ncdefg\n");
	EXPECT_EQ(read(64), "ab\n");
	EXPECT_EQ(read(64), "cdefg\n");
	// A line that itself crosses the end.
	receive("0123456789\n");
	EXPECT_EQ(read(64), "0123456789\n");
}

TEST_F(NTty, LineEndAfterTheWrapLeavesNoStaleMark)
{
	set_lflag(0, ECHO);
	auto read_all = [&] {
		std::string got;
		for (std::string part; !(part = read(200)).starts_with("ERR");)
			got += part;
		return got;
	};
	std::string fill(4092, 'x');
	receive(fill + "\n");
	EXPECT_EQ(read_all(), fill + "\n");
	// Positions 4093 .. 4100: the line end lands in slot 4, after the wrap.
	receive("abcdefg\n");
	EXPECT_EQ(read(64), "abcdefg\n");
	// Once round the ring again, slot 4 holds an ordinary byte of a line.
	std::string fill2(4092, 'y');
	receive(fill2 + "\n");
	EXPECT_EQ(read_all(), fill2 + "\n");
	receive("12345\n");
	EXPECT_EQ(read(64), "12345\n");
}

TEST_F(NTty, CanonicalReadWaitsForTheLineEnd)
{
	receive("abc");
	EXPECT_EQ(read(10), "ERR" + std::to_string(-EAGAIN));
	receive("\n");
	EXPECT_EQ(read(10), "abc\n");
}

TEST_F(NTty, EofMarkerEndsALineWithoutBeingRead)
{
	receive("ab\x04");
	EXPECT_EQ(read(10), "ab");
	receive("\x04");
	EXPECT_EQ(read(10), "");
}

TEST_F(NTty, LineEditing)
{
	struct Case {
		const char *input;
		const char *line;
	} cases[] = {
		{"abc def\x17\n", "abc \n"},    // VWERASE erases the word
		{"abc def\x17\x17\n", "\n"},    // and again the rest
		{"abx\x7f" "c\n", "abc\n"},     // VERASE one character
		{"junk\x15ok\n", "ok\n"},       // VKILL the line
		{"a\x16\x7f\n", "a\x7f\n"},     // VLNEXT takes the next byte literally
		{"x\rrest\n", "x\nrest\n"},     // ICRNL
	};
	for (const auto &c : cases) {
		receive(c.input);
		std::string got;
		for (std::string part; !(part = read(64)).starts_with("ERR");)
			got += part;
		EXPECT_EQ(got, c.line) << "input " << c.input;
	}
}

TEST_F(NTty, EchoOfEditing)
{
	receive("ab\x7f");
	EXPECT_EQ(fake.out, "ab\b \b");
	fake.out.clear();
	receive("\x03");
	EXPECT_EQ(fake.out, "^C");
	fake.out.clear();
	set_lflag(0, ECHOE);
	receive("q\x7f");
	EXPECT_EQ(fake.out, "q^?");
}

TEST_F(NTty, EraseOfATabBacksUpToTheTabStop)
{
	receive("abc\t");
	fake.out.clear();
	receive("\x7f");
	// The tab went from column 3 to 8: five columns back.
	EXPECT_EQ(fake.out, "\b\b\b\b\b");
}

TEST_F(NTty, InterruptSignalsTheForegroundGroupAndFlushes)
{
	receive("xy\x03z\n");
	ASSERT_EQ(signals_sent.size(), 1u);
	EXPECT_EQ(signals_sent[0].first, &group);
	EXPECT_EQ(signals_sent[0].second, KSIGINT);
	EXPECT_EQ(read(64), "z\n");

	signals_sent.clear();
	set_lflag(NOFLSH, 0);
	receive("keep\x1c\n");
	ASSERT_EQ(signals_sent.size(), 1u);
	EXPECT_EQ(signals_sent[0].second, KSIGQUIT);
	EXPECT_EQ(read(64), "keep\n");

	signals_sent.clear();
	set_lflag(0, ISIG);
	receive("\x1a\n");
	EXPECT_TRUE(signals_sent.empty());
	EXPECT_EQ(read(64), "\x1a\n");
}

TEST_F(NTty, NonCanonicalReadTakesWhatIsThere)
{
	set_lflag(0, ICANON | ECHO);
	struct kernel_termios t = tty->termios;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	tty_set_termios(tty, &t);
	EXPECT_EQ(read(10), "");
	receive("ab\ncd");
	EXPECT_EQ(read(3), "ab\n");
	EXPECT_EQ(read(10), "cd");
}

TEST_F(NTty, SwitchingCanonicalOnMakesPendingBytesALine)
{
	set_lflag(0, ICANON);
	receive("raw");
	set_lflag(ICANON, 0);
	EXPECT_EQ(read(10), "raw");
}

TEST_F(NTty, OutputPostProcessing)
{
	struct Case {
		u32 oflag;
		const char *in;
		const char *out;
	} cases[] = {
		{OPOST | ONLCR, "a\nb", "a\r\nb"},
		{OPOST, "a\nb", "a\nb"},
		{0, "a\nb", "a\nb"},
		{OPOST | OCRNL, "a\rb", "a\nb"},
		{OPOST | ONOCR, "\r\rx\r", "\rx\r"}, // the column carries over from the case before
		{OPOST | XTABS, "ab\tc", "ab      c"},
		{OPOST | OLCUC, "aB1", "AB1"},
	};
	for (const auto &c : cases) {
		struct kernel_termios t = tty->termios;
		t.c_oflag = c.oflag;
		tty_set_termios(tty, &t);
		fake.out.clear();
		EXPECT_EQ(write(c.in), static_cast<ssize_t>(strlen(c.in)));
		EXPECT_EQ(fake.out, c.out) << "oflag " << c.oflag;
	}
}

TEST_F(NTty, NewlinesResetTheColumnForTabs)
{
	struct Case {
		u32 oflag;
		const char *in;
		const char *out;
	} cases[] = {
		{OPOST | ONLCR | XTABS, "abc\n\tx", "abc\r\n        x"},
		{OPOST | ONLRET | XTABS, "abc\n\tx\n", "abc\n        x\n"},
		{OPOST | XTABS, "abc\r\tx\r", "abc\r        x\r"},
		{OPOST | XTABS, "ab\b\tx\r", "ab\b       x\r"},
	};
	for (const auto &c : cases) {
		struct kernel_termios t = tty->termios;
		t.c_oflag = c.oflag;
		tty_set_termios(tty, &t);
		fake.out.clear();
		EXPECT_EQ(write(c.in), static_cast<ssize_t>(strlen(c.in)));
		EXPECT_EQ(fake.out, c.out) << "oflag " << c.oflag;
	}
}

TEST_F(NTty, NewlineWaitsForRoomForBothBytes)
{
	fake.room = 2;
	EXPECT_EQ(write("\n"), 1);
	EXPECT_EQ(fake.out, "\r\n");
	fake.out.clear();
	fake.room = 2;
	EXPECT_EQ(write("a\nb"), 1);
	EXPECT_EQ(fake.out, "a");
	fake.room = 3;
	EXPECT_EQ(write("\nb"), 2);
	EXPECT_EQ(fake.out, "a\r\nb");
}

TEST_F(NTty, WritesReachTheDisciplineInChunks)
{
	ASSERT_EQ(tty_register_ldisc(&recording_ldisc), 0);
	ASSERT_EQ(tty_set_ldisc(tty, recording_ldisc.num), 0);
	std::string big(5000, 'x');
	EXPECT_EQ(write(big), 5000);
	EXPECT_EQ(ldisc_writes, (std::vector<size_t>{2048, 2048, 904}));
	EXPECT_EQ(tty->write_cnt, 2048);

	ldisc_writes.clear();
	set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
	EXPECT_EQ(write(big), 5000);
	EXPECT_EQ(ldisc_writes, (std::vector<size_t>{5000}));
	EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
	tty_unregister_ldisc(&recording_ldisc);
}

TEST_F(NTty, SmallWriteGetsTheSmallestBounceBuffer)
{
	EXPECT_EQ(write("0123456789"), 10);
	EXPECT_EQ(tty->write_cnt, 1024);
	// A buffer that is big enough is kept; a bigger write grows it to its size.
	const u8 *kept = tty->write_buf;
	fake.room = 1 << 20;
	EXPECT_EQ(write(std::string(1024, 'k')), 1024);
	EXPECT_EQ(tty->write_buf, kept);
	EXPECT_EQ(write(std::string(1500, 'g')), 1500);
	EXPECT_EQ(tty->write_cnt, 1500);
	EXPECT_EQ(write(std::string(2048, 'h')), 2048);
	EXPECT_EQ(tty->write_cnt, 2048);
}

TEST_F(NTty, DisciplineNumbersOutsideTheRangeAreRefused)
{
	struct tty_ldisc_ops bad = {.name = "bad", .num = 31};
	EXPECT_EQ(tty_register_ldisc(&bad), -EINVAL);
	bad.num = -1;
	EXPECT_EQ(tty_register_ldisc(&bad), -EINVAL);
	EXPECT_EQ(tty_set_ldisc(tty, 31), -EINVAL);
	EXPECT_EQ(tty_set_ldisc(tty, 9), -EINVAL); // nobody registered it
}

TEST_F(NTty, FlipBuffersCarryInputToTheDiscipline)
{
	const char text[] = "from the driver\n";
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(text), strlen(text)), strlen(text));
	tty_flip_buffer_push(&port);
	flush_to_ldisc(&port.buf.work);
	EXPECT_EQ(read(64), "from the driver\n");
}

TEST_F(NTty, InputFlagsReachTheDiscipline)
{
	struct kernel_termios t = tty->termios;
	t.c_iflag |= INPCK | PARMRK;
	tty_set_termios(tty, &t);
	const u8 chars[] = {'a', 'b', '\n'};
	const u8 flags[] = {TTY_PARITY, TTY_NORMAL, TTY_NORMAL};
	tty_insert_flip_string_flags(&port, chars, flags, 3);
	tty_flip_buffer_push(&port);
	flush_to_ldisc(&port.buf.work);
	EXPECT_EQ(read(64), std::string("\xff\0ab\n", 5));
}

TEST(FlipBuffers, ChunkSizesAndLimits)
{
	struct tty_port port;
	tty_port_init(&port);
	std::string s(1000, 'q');
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s.data()), s.size()), 1000u);
	struct tty_buffer *tail = port.buf.tail;
	EXPECT_EQ(tail->size, 1024u);
	EXPECT_FALSE(tail->flags);
	EXPECT_EQ(tail->used, 1000u);
	// Without flags the chunk takes twice its size.
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s.data()), s.size()), 1000u);
	EXPECT_EQ(port.buf.tail, tail);
	// A flag on the way starts a new chunk, room or not.
	tty_insert_flip_char(&port, 'x', TTY_BREAK);
	EXPECT_NE(port.buf.tail, tail);
	EXPECT_TRUE(port.buf.tail->flags);

	EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
	EXPECT_EQ(tty_buffer_set_limit(&port, 256), 0);
	tty_port_destroy(&port);
	EXPECT_EQ(atomic_read(&port.buf.mem_used), 0);
}

TEST(FlipBuffers, MemoryLimitStopsInsertion)
{
	struct tty_port port;
	tty_port_init(&port);
	ASSERT_EQ(tty_buffer_set_limit(&port, 4096), 0);
	std::string s(20000, 'z');
	size_t stored = tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s.data()), s.size());
	// Steps of 1792 run until usage passes the limit; the last may pass it.
	EXPECT_LT(stored, s.size());
	EXPECT_GE(stored, 4096u);
	EXPECT_EQ(tty_buffer_space_avail(&port), 0u);
	tty_port_destroy(&port);
}

TEST(Termios, FrameSizesAndBaudRates)
{
	EXPECT_EQ(tty_get_frame_size(CS7 | PARENB | CSTOPB), 11);
	EXPECT_EQ(tty_get_frame_size(CS8), 10);
	struct kernel_termios t = {};
	t.c_cflag = 0x1000 | 0x3;
	EXPECT_EQ(tty_termios_baud_rate(&t), 230400u);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 230400u);

	struct Case {
		u32 code;
		speed_t baud;
		u32 want;
	} cases[] = {
		{B9600, 9600, B9600}, {B9600, 9650, B9600}, {BOTHER, 9650, BOTHER}, {B38400, 115200, B115200},
	};
	for (const auto &c : cases) {
		t.c_cflag = c.code;
		tty_termios_encode_baud_rate(&t, c.baud, c.baud);
		EXPECT_EQ(t.c_cflag & CBAUD, c.want) << c.baud;
		EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << c.baud;
	}
}
