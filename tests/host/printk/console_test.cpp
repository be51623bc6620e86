// Consoles: console= options, preferred and default enabling, boot console
// hand-over, the dropped-records notice; and the move to a larger log.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include <kavro/console.h>
#include <kavro/printk_ringbuffer.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "../../../kernel/printk/internal.h"
#include "host_layer.h"
#include "printk_services.h"

namespace {

// A console that keeps what it was given, one entry per write.
struct FakeConsole {
	console con{};
	std::vector<std::string> lines;
	std::string options_seen = "(none)";
	int setups = 0;
	FakeConsole(const char *name, short flags, short index = -1, bool with_device = false)
	{
		strcpy(con.name, name);
		con.write = write;
		con.flags = flags;
		con.index = index;
		con.setup = setup;
		if (with_device)
			con.device = device;
		con.data = this;
	}
	static FakeConsole *of(console *c) { return static_cast<FakeConsole *>(c->data); }
	static void write(console *c, const char *s, unsigned n) { of(c)->lines.emplace_back(s, n); }
	static int setup(console *c, char *options)
	{
		of(c)->setups++;
		of(c)->options_seen = options ? options : "(null)";
		return 0;
	}
	static tty_driver *device(console *, int *) { return reinterpret_cast<tty_driver *>(1); }
	int count(const std::string &needle) const
	{
		int n = 0;
		for (const auto &l : lines)
			n += l.find(needle) != std::string::npos;
		return n;
	}
	bool registered() const
	{
		for (console *c = console_list; c; c = c->next)
			if (c == &con)
				return true;
		return false;
	}
};

int emit(const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	const int r = vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, a);
	va_end(a);
	return r;
}

class Console : public ::testing::Test {
protected:
	void SetUp() override
	{
		printk_console_reset();
		printk_time = false;
		console_loglevel = 7;
	}
	void TearDown() override
	{
		printk_console_reset();
		printk_time = true;
	}
};

TEST_F(Console, ConsoleOptionsChooseThePreferredConsole)
{
	struct Case {
		const char *option;
		const char *name;
		short index;
		const char *options;
	} cases[] = {
		{"ttyS0,115200", "ttyS", 0, "115200"},
		{"3", "ttyS", 3, "(null)"},
		{"null", "ttynull", 0, "(null)"},
		{"tty2", "tty", 2, "(null)"},
	};
	for (const Case &c : cases) {
		printk_console_reset();
		char opt[64];
		strcpy(opt, c.option);
		console_setup(opt);
		FakeConsole wrong("other", 0);
		register_console(&wrong.con);
		EXPECT_FALSE(wrong.registered()) << c.option; // a preferred console exists
		FakeConsole fc(c.name, 0);
		register_console(&fc.con);
		EXPECT_TRUE(fc.registered()) << c.option;
		EXPECT_TRUE(fc.con.flags & CON_ENABLED) << c.option;
		EXPECT_TRUE(fc.con.flags & CON_CONSDEV) << c.option;
		EXPECT_EQ(fc.con.index, c.index) << c.option;
		EXPECT_EQ(fc.options_seen, c.options) << c.option;
		unregister_console(&fc.con);
	}
}

TEST_F(Console, LongConsoleNameIsBounded)
{
	char opt[200];
	memset(opt, 'z', sizeof(opt) - 1);
	opt[sizeof(opt) - 1] = 0;
	opt[150] = ',';
	console_setup(opt); // no overrun of the 32-byte name buffer
	char digits[80] = "12345678901234567890123456789012345678901234567890";
	console_setup(digits); // "ttyS" + digits is cut short too
	FakeConsole fc("zzzzzzzzzzzzzzz", 0); // the table keeps 15 characters
	register_console(&fc.con);
	EXPECT_TRUE(fc.registered());
}

TEST_F(Console, TableHoldsEightConsoles)
{
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(add_preferred_console("ttyX", i, nullptr), 0);
	EXPECT_EQ(add_preferred_console("ttyX", 8, nullptr), -E2BIG);
	EXPECT_EQ(add_preferred_console("ttyX", 3, nullptr), 0); // already there
	EXPECT_EQ(add_preferred_console("ttyX", -1, nullptr), -EINVAL);
	EXPECT_EQ(add_preferred_console(nullptr, 0, nullptr), -EINVAL);
}

TEST_F(Console, DeviceNameOptionsLearnTheirTtyLater)
{
	char opt[] = "pci0000:00:1f.0,9600";
	console_setup(opt);
	FakeConsole early("ttyS", 0);
	register_console(&early.con);
	EXPECT_FALSE(early.registered());
	EXPECT_EQ(match_devname_and_update_preferred_console("pci0000:00:1f.0", "ttyS", 2), 0);
	EXPECT_EQ(match_devname_and_update_preferred_console("other:1", "ttyS", 2), -ENOENT);
	EXPECT_EQ(match_devname_and_update_preferred_console("pci0000:00:1f.0", "ttyS", -1), -EINVAL);
	FakeConsole fc("ttyS", 0);
	register_console(&fc.con);
	EXPECT_TRUE(fc.registered());
	EXPECT_EQ(fc.con.index, 2);
	EXPECT_EQ(fc.options_seen, "9600");
}

TEST_F(Console, DefaultEnablingNeverMakesADevicelessConsoleTheDevice)
{
	FakeConsole boot("earlyser", CON_BOOT | CON_PRINTBUFFER);
	register_console(&boot.con);
	EXPECT_TRUE(boot.con.flags & CON_ENABLED);
	FakeConsole plain("plain", 0);
	register_console(&plain.con);
	EXPECT_TRUE(plain.con.flags & CON_ENABLED);
	EXPECT_FALSE(plain.con.flags & CON_CONSDEV);
	EXPECT_TRUE(boot.registered()); // only a console-device console replaces it
}

TEST_F(Console, BootConsoleHandOverPrintsEachLineOnce)
{
	const u64 start = prb_next_seq(prb);
	FakeConsole boot("earlyser", CON_BOOT | CON_PRINTBUFFER);
	register_console(&boot.con);
	emit("early one\n");
	emit("early two\n");
	EXPECT_EQ(boot.count("early one"), 1);
	EXPECT_EQ(boot.count("early two"), 1);
	EXPECT_GE(boot.lines.size(), prb_next_seq(prb) - start);

	FakeConsole real("ttyS", CON_PRINTBUFFER, -1, true);
	register_console(&real.con);
	EXPECT_TRUE(real.con.flags & CON_CONSDEV);
	EXPECT_FALSE(real.con.flags & CON_PRINTBUFFER);
	EXPECT_FALSE(boot.registered());
	EXPECT_EQ(real.count("early one"), 0); // the boot console showed them
	emit("later\n");
	EXPECT_EQ(real.count("later"), 1);
	EXPECT_EQ(boot.count("later"), 0);
	EXPECT_EQ(console_list, &real.con);

	FakeConsole late("earlyvga", CON_BOOT);
	register_console(&late.con);
	EXPECT_FALSE(late.registered()); // too late for a boot console
}

TEST_F(Console, KeptBootConsoleStays)
{
	printk_console_keep_bootcon();
	FakeConsole boot("earlyser", CON_BOOT);
	register_console(&boot.con);
	FakeConsole real("ttyS", 0, -1, true);
	register_console(&real.con);
	EXPECT_TRUE(boot.registered());
	EXPECT_TRUE(real.registered());
}

TEST_F(Console, DroppedRecordsAreAnnounced)
{
	char text[1024];
	prb_desc descs[16];
	printk_info infos[16];
	printk_ringbuffer rb;
	prb_init(&rb, text, 10, descs, 4, infos);
	printk_ringbuffer *saved = prb;
	prb = &rb;

	FakeConsole fc("ttyS", 0, -1, true);
	register_console(&fc.con);
	// The console falls behind while the lock is held.
	console_lock();
	for (int i = 0; i < 30; i++)
		emit("r%d\n", i);
	const u64 lost = prb_first_valid_seq(prb);
	fc.lines.clear();
	console_unlock();
	ASSERT_GT(lost, 0u);
	ASSERT_FALSE(fc.lines.empty());
	EXPECT_EQ(fc.lines[0], "** " + std::to_string(lost) + " printk messages dropped **\nr" + std::to_string(lost) + "\n");
	unregister_console(&fc.con);
	prb = saved;
}

TEST_F(Console, RecordsAboveTheConsoleLevelAreSkipped)
{
	FakeConsole fc("ttyS", 0, -1, true);
	register_console(&fc.con);
	fc.lines.clear();
	emit(KERN_DEBUG "quiet\n");
	emit(KERN_ERR "loud\n");
	EXPECT_EQ(fc.count("quiet"), 0);
	EXPECT_EQ(fc.count("loud"), 1);
	ignore_loglevel = true;
	emit(KERN_DEBUG "now heard\n");
	ignore_loglevel = false;
	EXPECT_EQ(fc.count("now heard"), 1);
}

TEST_F(Console, FlushWaitsOnlyOnceTasksRun) { EXPECT_FALSE(pr_flush(1000, true)); }

// Runs last in this program: the log moves to a larger buffer for good.
TEST_F(Console, LogBufferSizing)
{
	char small[] = "100K";
	log_buf_len_setup(small);
	setup_log_buf(1);
	EXPECT_EQ(prb, &printk_rb_static);
	EXPECT_EQ(log_buf_len, 131072u);

	char three[] = "3M";
	log_buf_len_setup(three);
	host::printk::fail_early_alloc(2); // the descriptors are not there
	host::printk_clear();
	setup_log_buf(1);
	EXPECT_EQ(prb, &printk_rb_static);
	EXPECT_NE(strstr(host::printk_log(), "printk: log_buf_len: 1572864 desc bytes not available"), nullptr)
		<< host::printk_log();

	char *msg = strdup("carried over\n");
	emit("%s", msg);
	free(msg);
	const u64 before = prb_next_seq(prb);
	log_buf_len_setup(three);
	setup_log_buf(1);
	EXPECT_NE(prb, &printk_rb_static);
	EXPECT_EQ(log_buf_len, 4u << 20);
	EXPECT_EQ(prb->desc_ring.count_bits, 17u);
	EXPECT_EQ(prb_next_seq(prb), before);
	char buf[64];
	printk_info info;
	printk_record r;
	prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	ASSERT_TRUE(prb_read_valid(prb, before - 1, &r));
	EXPECT_EQ(std::string(buf, info.text_len), "carried over");
	EXPECT_NE(strstr(host::printk_log(), "printk: log_buf_len: 4194304 bytes"), nullptr);
	EXPECT_EQ(log_buf_len_setup(nullptr), -EINVAL);
}

} // namespace

// The crash-dump lines go to the note through this function; here they
// are collected.
std::string vmcoreinfo;
void vmcoreinfo_append_str(const char *fmt, ...)
{
	char buf[128];
	va_list a;
	va_start(a, fmt);
	vsnprintf(buf, sizeof(buf), fmt, a);
	va_end(a);
	vmcoreinfo += buf;
}

namespace {
TEST(PrintkVmcoreinfo, PublishedLayout)
{
	vmcoreinfo.clear();
	log_buf_vmcoreinfo_setup();
	for (const char *line :
	     {"SIZE(printk_ringbuffer)=44\n", "OFFSET(printk_ringbuffer.text_data_ring)=24\n",
	      "OFFSET(printk_ringbuffer.fail)=40\n", "SIZE(prb_desc_ring)=24\n", "OFFSET(prb_desc_ring.tail_id)=16\n",
	      "SIZE(prb_desc)=12\n", "OFFSET(prb_desc.text_blk_lpos)=4\n", "SIZE(printk_info)=88\n",
	      "OFFSET(printk_info.caller_id)=20\n", "OFFSET(printk_info.dev_info)=24\n",
	      "LENGTH(printk_info_subsystem)=16\n", "OFFSET(dev_printk_info.device)=16\n",
	      "LENGTH(printk_info_device)=48\n", "SIZE(prb_data_ring)=16\n", "OFFSET(prb_data_ring.tail_lpos)=12\n",
	      "SIZE(atomic_long_t)=4\n", "SIZE(latched_seq)=20\n", "OFFSET(latched_seq.val)=4\n"})
		EXPECT_NE(vmcoreinfo.find(line), std::string::npos) << line;
	EXPECT_EQ(vmcoreinfo.find("SYMBOL(prb)="), 0u);
}
} // namespace
