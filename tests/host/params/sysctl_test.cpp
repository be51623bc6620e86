// Sysctl value handlers: the number grammar, bounds, unit conversions,
// strings, booleans, large bitmaps, and reads and writes by file position.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include "host_layer.h"

namespace {

struct result {
	int ret;
	size_t len;
	loff_t pos;
};

result write(const struct ctl_table *t, const std::string &text, loff_t pos = 0)
{
	std::string buf = text;
	size_t len = buf.size();
	const int ret = t->proc_handler(t, 1, buf.data(), &len, &pos);
	return {ret, len, pos};
}

std::string read(const struct ctl_table *t, loff_t pos = 0, size_t len = 64, int *ret = nullptr)
{
	char buf[128] = {};
	const int r = t->proc_handler(t, 0, buf, &len, &pos);
	if (ret)
		*ret = r;
	return std::string(buf, len);
}

class Sysctl : public ::testing::Test {
protected:
	void SetUp() override { sysctl_writes_strict = SYSCTL_WRITES_STRICT; }
};

TEST_F(Sysctl, IntVectorGrammar)
{
	int v[2] = {5, 6};
	const struct ctl_table t = {"v", v, sizeof(v), 0644, proc_dointvec};
	const struct {
		const char *text;
		int ret;
		size_t len; // consumed on success
		int v0, v1;
	} cases[] = {
		{"1 2", 0, 3, 1, 2},
		{"7\n", 0, 2, 7, 6},
		{"\t-3\t4\n", 0, 6, -3, 4},
		// The third number's bytes are not consumed.
		{"1 2 3", 0, 4, 1, 2},
		{"0x10 010", 0, 8, 16, 8},
		{"-0", 0, 2, 0, 6},
		{"2147483647 -2147483648", 0, 22, 2147483647, -2147483647 - 1},
		{"2147483648", -EINVAL, 0, 5, 6},
		{"-2147483649", -EINVAL, 0, 5, 6},
		// A number of 21 characters or more is never split.
		{"1234567890123456789012345", -EINVAL, 0, 5, 6},
		// An unsigned-long overflow within the limit is invalid too.
		{"99999999999", -EINVAL, 0, 5, 6},
		{"5x", -EINVAL, 0, 5, 6},
		{"x", -EINVAL, 0, 5, 6},
		{"-", -EINVAL, 0, 5, 6},
		{"   ", -EINVAL, 0, 5, 6},
		// The first element is kept when the second is bad.
		{"9 y", -EINVAL, 2, 9, 6},
	};
	for (const auto &c : cases) {
		v[0] = 5;
		v[1] = 6;
		const result r = write(&t, c.text);
		EXPECT_EQ(r.ret, c.ret) << c.text;
		if (c.ret == 0) {
			EXPECT_EQ(r.len, c.len) << c.text;
		}
		EXPECT_EQ(v[0], c.v0) << c.text;
		EXPECT_EQ(v[1], c.v1) << c.text;
	}
	v[0] = -12;
	v[1] = 3;
	EXPECT_EQ(read(&t), "-12\t3\n");
	// A short buffer gets what fits; a read at a non-zero position nothing.
	EXPECT_EQ(read(&t, 0, 4), "-12\t");
	EXPECT_EQ(read(&t, 6), "");
}

TEST_F(Sysctl, WritesAtANonZeroPosition)
{
	int v = 1;
	const struct ctl_table t = {"kernel.thing", &v, sizeof(v), 0644, proc_dointvec};

	// Strict: ignored but reported as consumed.
	result r = write(&t, "42", 2);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.len, 2u);
	EXPECT_EQ(r.pos, 4);
	EXPECT_EQ(v, 1);

	sysctl_writes_strict = SYSCTL_WRITES_WARN;
	host::printk_clear();
	r = write(&t, "42", 2);
	EXPECT_EQ(v, 42);
	EXPECT_NE(strstr(host::printk_log(), "wrote to kernel.thing when file position was not 0!"), nullptr);

	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	EXPECT_EQ(write(&t, "43", 9).ret, 0);
	EXPECT_EQ(v, 43);
}

TEST_F(Sysctl, BoundedIntegers)
{
	int v = 0;
	struct ctl_table t = {"b", &v, sizeof(v), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE};
	EXPECT_EQ(write(&t, "2").ret, -EINVAL);
	EXPECT_EQ(write(&t, "-1").ret, -EINVAL);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(write(&t, "1").ret, 0);
	EXPECT_EQ(v, 1);
	// Without bounds anything an int holds.
	t.extra1 = t.extra2 = nullptr;
	EXPECT_EQ(write(&t, "-77").ret, 0);
	EXPECT_EQ(v, -77);

	unsigned int u = 3;
	struct ctl_table tu = {"u", &u, sizeof(u), 0644, proc_douintvec};
	EXPECT_EQ(write(&tu, "4294967295\n").ret, 0);
	EXPECT_EQ(u, 4294967295u);
	EXPECT_EQ(read(&tu), "4294967295\n");
	EXPECT_EQ(write(&tu, "-1").ret, -EINVAL);
	EXPECT_EQ(write(&tu, "").ret, 0); // nothing to do
	EXPECT_EQ(write(&tu, " ").ret, -EINVAL);
	EXPECT_EQ(write(&tu, "4294967296").ret, -EINVAL);
	tu.maxlen = 8;
	EXPECT_EQ(write(&tu, "1").ret, -EINVAL);

	unsigned int lo = 10, hi = 20;
	const struct ctl_table tm = {"m", &u, sizeof(u), 0644, proc_douintvec_minmax, nullptr, &lo, &hi};
	EXPECT_EQ(write(&tm, "9").ret, -EINVAL);
	EXPECT_EQ(write(&tm, "21").ret, -EINVAL);
	EXPECT_EQ(write(&tm, "20").ret, 0);
	EXPECT_EQ(u, 20u);

	u8 b = 1;
	struct ctl_table t8 = {"u8", &b, 1, 0644, proc_dou8vec_minmax};
	EXPECT_EQ(write(&t8, "256").ret, -EINVAL);
	EXPECT_EQ(write(&t8, "255").ret, 0);
	EXPECT_EQ(b, 255);
	t8.extra2 = &hi;
	EXPECT_EQ(write(&t8, "21").ret, -EINVAL);
	EXPECT_EQ(read(&t8), "255\n");
	t8.maxlen = 4;
	EXPECT_EQ(write(&t8, "1").ret, -EINVAL);
}

TEST_F(Sysctl, TimeUnits)
{
	int j = 0;
	struct ctl_table t = {"j", &j, sizeof(j), 0644, proc_dointvec_jiffies};
	EXPECT_EQ(write(&t, "3").ret, 0);
	EXPECT_EQ(j, 300); // seconds at HZ = 100
	EXPECT_EQ(read(&t), "3\n");
	EXPECT_EQ(write(&t, "-2").ret, 0);
	EXPECT_EQ(j, -200);
	EXPECT_EQ(read(&t), "-2\n");
	EXPECT_EQ(write(&t, "21474837").ret, -EINVAL);
	EXPECT_EQ(write(&t, "21474836").ret, 0);

	t.proc_handler = proc_dointvec_ms_jiffies;
	EXPECT_EQ(write(&t, "1500").ret, 0);
	EXPECT_EQ(j, 150);
	EXPECT_EQ(write(&t, "15").ret, 0);
	EXPECT_EQ(j, 2); // rounded up to whole ticks
	EXPECT_EQ(read(&t), "20\n");

	t.proc_handler = proc_dointvec_userhz_jiffies;
	EXPECT_EQ(write(&t, "250").ret, 0);
	EXPECT_EQ(j, 250);

	int lo = 10, hi = 100;
	const struct ctl_table tm = {"jm", &j, sizeof(j), 0644, proc_dointvec_ms_jiffies_minmax, nullptr, &lo, &hi};
	EXPECT_EQ(write(&tm, "90").ret, -EINVAL); // 9 jiffies
	EXPECT_EQ(write(&tm, "1010").ret, -EINVAL);
	EXPECT_EQ(write(&tm, "1000").ret, 0);
	EXPECT_EQ(j, 100);
}

TEST_F(Sysctl, UnsignedLongVectorsWithPerElementBounds)
{
	unsigned long v[2] = {0, 0};
	unsigned long lo[2] = {1, 10}, hi[2] = {5, 20};
	const struct ctl_table t = {"ul", v, sizeof(v), 0644, proc_doulongvec_minmax, nullptr, lo, hi};
	EXPECT_EQ(write(&t, "5 20\n").ret, 0);
	EXPECT_EQ(v[0], 5ul);
	EXPECT_EQ(v[1], 20ul);
	EXPECT_EQ(read(&t), "5\t20\n");
	EXPECT_EQ(write(&t, "3 9").ret, -EINVAL);
	EXPECT_EQ(v[0], 3ul);
	EXPECT_EQ(write(&t, "-1").ret, -EINVAL);
	EXPECT_EQ(write(&t, "6").ret, -EINVAL);

	unsigned long ms = 0;
	const struct ctl_table tms = {"ms", &ms, sizeof(ms), 0644, proc_doulongvec_ms_jiffies_minmax};
	EXPECT_EQ(write(&tms, "2500").ret, 0);
	EXPECT_EQ(ms, 250ul);
	EXPECT_EQ(read(&tms), "2500\n");
}

TEST_F(Sysctl, Strings)
{
	char s[8] = "abc";
	const struct ctl_table t = {"s", s, sizeof(s), 0644, proc_dostring};
	EXPECT_EQ(read(&t), "abc\n");
	EXPECT_EQ(read(&t, 1), "bc\n");
	EXPECT_EQ(read(&t, 4), "");
	EXPECT_EQ(read(&t, 0, 2), "ab");

	result r = write(&t, "hello\nrest");
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.pos, 10);
	EXPECT_STREQ(s, "hello");
	// Cut at maxlen - 1.
	EXPECT_EQ(write(&t, "0123456789").ret, 0);
	EXPECT_STREQ(s, "0123456");
	// Strict: a write continues at the position, not beyond the text.
	strcpy(s, "ab");
	EXPECT_EQ(write(&t, "cd", 2).ret, 0);
	EXPECT_STREQ(s, "abcd");
	EXPECT_EQ(write(&t, "zz", 6).ret, 0);
	EXPECT_STREQ(s, "abcd");
	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	EXPECT_EQ(write(&t, "xy", 6).ret, 0);
	EXPECT_STREQ(s, "xy");
}

TEST_F(Sysctl, Booleans)
{
	bool b = false;
	struct ctl_table t = {"b", &b, sizeof(b), 0644, proc_dobool};
	EXPECT_EQ(write(&t, "7").ret, 0);
	EXPECT_TRUE(b);
	EXPECT_EQ(read(&t), "1\n");
	EXPECT_EQ(write(&t, "0\n").ret, 0);
	EXPECT_FALSE(b);
	EXPECT_EQ(write(&t, "y").ret, -EINVAL);
	t.maxlen = 4;
	EXPECT_EQ(write(&t, "1").ret, -EINVAL);
}

TEST_F(Sysctl, LargeBitmap)
{
	unsigned long bits[2] = {0, 0};
	unsigned long *bitmap = bits;
	const struct ctl_table t = {"bm", &bitmap, 64, 0644, proc_do_large_bitmap};

	result r = write(&t, "1-3,5\n");
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.len, 6u);
	EXPECT_EQ(bits[0], 0x2eul);
	EXPECT_EQ(read(&t), "1-3,5\n");
	// At position 0 the bitmap is replaced, further on it is merged.
	EXPECT_EQ(write(&t, "40").ret, 0);
	EXPECT_EQ(write(&t, "63", 3).ret, 0);
	EXPECT_EQ(read(&t), "40,63\n");
	for (const char *bad : {"64", "3-2", "-1", "1-64", "x", "1;2"})
		EXPECT_EQ(write(&t, bad).ret, -EINVAL) << bad;
	EXPECT_EQ(read(&t), "40,63\n");
}

} // namespace
