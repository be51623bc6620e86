// The random generator on the processor: the getrandom system call, the
// device reads, writes and requests, and the ways to readiness. The
// "random_unseeded" and "random_jitter" suites boot with the processor's
// generator untrusted, so they start unseeded; "random_seeded" boots on a
// processor whose RDRAND makes the generator ready at start-up.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/random.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/timer.h>
#include <kavro/uio.h>

#include <x86/ptrace.h>

#include "registered_sysctl.h"
#include "unprivileged.h"
#include "user_pages.h"

#include <x86/syscall.h>

namespace {

constexpr unsigned long UBUF = ktest_user::USER_BASE + 0x200000;

// The user page at UBUF and its kernel alias, filled with 0xa5.
u8 *user_page()
{
	u8 *k = static_cast<u8 *>(ktest_user::map_user_page(UBUF));

	if (k)
		memset(k, 0xa5, 4096);
	return k;
}

char __user *ubuf(unsigned long off = 0) { return reinterpret_cast<char __user *>(UBUF + off); }

int count_of(const char *hay, unsigned int len, const char *needle)
{
	int n = 0;
	const size_t nl = strlen(needle);

	for (unsigned int i = 0; i + nl <= len; i++)
		if (!memcmp(hay + i, needle, nl))
			n++;
	return n;
}

bool all_equal(const u8 *p, size_t n, u8 v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

long ioctl_int(unsigned int cmd, int value, int *out = nullptr)
{
	u8 *k = static_cast<u8 *>(ktest_user::map_user_page(UBUF));
	memcpy(k, &value, sizeof(value));
	const long ret = random_ioctl(nullptr, cmd, UBUF);
	if (out)
		memcpy(out, k, sizeof(*out));
	return ret;
}

int entropy_avail()
{
	int bits = -1;

	ioctl_int(RANDOM_IOC_GET_ENTROPY, 0, &bits);
	return bits;
}

ssize_t device_read(bool urandom, unsigned int f_flags, int ki_flags, void *buf, size_t len)
{
	struct file f = {};
	struct kiocb kiocb = {&f, 0, ki_flags};
	struct kvec kv = {buf, len};
	struct iov_iter iter;

	f.f_flags = f_flags;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, len);
	return urandom ? urandom_read_iter(&kiocb, &iter) : random_read_iter(&kiocb, &iter);
}

// Phases of one boot, run in order by the case at the end.
void flags_and_buffers(struct ktest *__kt)
{
	u8 *k = user_page();
	KEXPECT_NE(k, nullptr);
	if (!k)
		return;
	KEXPECT_FALSE(rng_is_initialized());

	// Unknown bits, and the blocking source asked for insecurely.
	KEXPECT_EQ(ksys_getrandom(ubuf(), 16, 6), -EINVAL);
	KEXPECT_EQ(ksys_getrandom(ubuf(), 16, 8), -EINVAL);
	KEXPECT_EQ(ksys_getrandom(ubuf(), 16, 0x80000000u), -EINVAL);
	// Not seeded and not allowed to wait.
	KEXPECT_EQ(ksys_getrandom(ubuf(), 16, GETRANDOM_NONBLOCK), -EAGAIN);
	KEXPECT_EQ(ksys_getrandom(ubuf(), 16, GETRANDOM_NONBLOCK | GETRANDOM_RANDOM_SOURCE), -EAGAIN);
	KEXPECT_TRUE(all_equal(k, 4096, 0xa5));

	// Insecure output is always there.
	KEXPECT_EQ(ksys_getrandom(ubuf(), 16, GETRANDOM_INSECURE), 16);
	KEXPECT_FALSE(all_equal(k, 16, 0xa5));
	KEXPECT_TRUE(all_equal(k + 16, 4096 - 16, 0xa5));
	KEXPECT_EQ(ksys_getrandom(ubuf(100), 200, GETRANDOM_INSECURE | GETRANDOM_NONBLOCK), 200);
	KEXPECT_FALSE(all_equal(k + 236, 64, 0xa5));
	KEXPECT_TRUE(all_equal(k + 300, 4096 - 300, 0xa5));
	KEXPECT_EQ(ksys_getrandom(ubuf(), 0, GETRANDOM_INSECURE), 0);

	// Through the system-call table's entry: buffer, count, flags in ebx,
	// ecx, edx.
	struct pt_regs regs = {};
	regs.bx = UBUF + 1000;
	regs.cx = 8;
	regs.dx = 6;
	KEXPECT_EQ(__ia32_sys_getrandom(&regs), -EINVAL);
	KEXPECT_TRUE(all_equal(k + 1000, 8, 0xa5));
	regs.dx = GETRANDOM_INSECURE;
	KEXPECT_EQ(__ia32_sys_getrandom(&regs), 8);
	KEXPECT_FALSE(all_equal(k + 1000, 8, 0xa5));
	KEXPECT_TRUE(all_equal(k + 1008, 100, 0xa5));

	// A destination outside user space.
	static u8 kernel_buf[16];
	KEXPECT_EQ(ksys_getrandom(reinterpret_cast<char __user *>(kernel_buf), 16, GETRANDOM_INSECURE), -EFAULT);
	KEXPECT_EQ(ksys_getrandom(reinterpret_cast<char __user *>(0xbffffff8UL), 16, GETRANDOM_INSECURE), -EFAULT);
	// A buffer that runs into an unmapped page: what fits, or EFAULT.
	const long part = ksys_getrandom(ubuf(4096 - 100), 300, GETRANDOM_INSECURE);
	KEXPECT_GT(part, 0);
	KEXPECT_LE(part, 100);
	KEXPECT_EQ(ksys_getrandom(ubuf(4096), 10, GETRANDOM_INSECURE), -EFAULT);
}

void devices_before_readiness(struct ktest *__kt)
{
	u8 buf[100];

	// "random" refuses a reader that may not wait.
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(device_read(false, O_NONBLOCK, 0, buf, sizeof(buf)), -EAGAIN);
	KEXPECT_EQ(device_read(false, 0, IOCB_NOWAIT, buf, sizeof(buf)), -EAGAIN);
	KEXPECT_EQ(device_read(false, 0, IOCB_NOIO, buf, sizeof(buf)), -EAGAIN);
	KEXPECT_TRUE(all_equal(buf, sizeof(buf), 0));
	KEXPECT_EQ(random_poll_mask(), 0x104u);

	// The privileged requests need CAP_SYS_ADMIN; the check comes before
	// the argument.
	{
		unprivileged_scope unprivileged;
		KEXPECT_EQ(random_ioctl(nullptr, RANDOM_IOC_RESEED, 0), -EPERM);
		KEXPECT_EQ(ioctl_int(RANDOM_IOC_ADD_TO_ENTROPY, -1), -EPERM);
		KEXPECT_EQ(random_ioctl(nullptr, RANDOM_IOC_ADD_ENTROPY, 0xc0000000UL), -EPERM);
		KEXPECT_EQ(random_ioctl(nullptr, RANDOM_IOC_ZAP_ENTROPY, 0), -EPERM);
		KEXPECT_EQ(random_ioctl(nullptr, RANDOM_IOC_CLEAR_POOL, 0), -EPERM);
	}
	KEXPECT_EQ(random_ioctl(nullptr, RANDOM_IOC_GET_ENTROPY, 0xc0000000UL), -EFAULT);
	KEXPECT_EQ(random_ioctl(nullptr, 0x5208, 0), -EINVAL);

	// Writes mix but never credit.
	const int before = entropy_avail();
	u8 *k = user_page();
	struct kvec kv = {k, 1000};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, 1000);
	KEXPECT_EQ(random_write_iter(nullptr, &iter), 1000);
	// Interrupts may add a little meanwhile; the written kilobyte adds nothing.
	KEXPECT_LT(entropy_avail(), before + 8);
	iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, 0);
	KEXPECT_EQ(random_write_iter(nullptr, &iter), 0);
}

// Crediting from a hardware generator's feed: 255 bits leave the generator
// unseeded, one more makes it ready, announced once.
void credit_to_ready(struct ktest *__kt)
{
	static const u8 sample[16] = {1, 2, 3};

	ktest_log::capture_start();
	const int have = entropy_avail();
	KEXPECT_LT(have, 200);
	add_hwgenerator_randomness(sample, sizeof(sample), 255 - have, false);
	const int almost = entropy_avail();
	KEXPECT_GE(almost, 255);
	if (almost < 256) {
		KEXPECT_FALSE(rng_is_initialized());
		add_hwgenerator_randomness(nullptr, 0, 1, false);
	}
	KEXPECT_TRUE(rng_is_initialized());
	KEXPECT_EQ(entropy_avail(), 256);

	// Once ready, credits change nothing.
	add_hwgenerator_randomness(sample, sizeof(sample), 1000, false);
	KEXPECT_EQ(entropy_avail(), 256);
	ktest_log::capture_stop();
	KEXPECT_EQ(count_of(ktest_log::captured, ktest_log::captured_len, "random: crng init done"), 1);
}

void after_readiness(struct ktest *__kt)
{
	u8 *k = user_page();
	u8 buf[100];
	KEXPECT_NE(k, nullptr);
	if (!k)
		return;
	KEXPECT_TRUE(rng_is_initialized());

	KEXPECT_EQ(ksys_getrandom(ubuf(), 64, GETRANDOM_NONBLOCK), 64);
	KEXPECT_FALSE(all_equal(k, 64, 0xa5));
	KEXPECT_EQ(ksys_getrandom(ubuf(), 64, 6), -EINVAL);
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(device_read(false, O_NONBLOCK, 0, buf, sizeof(buf)), 100);
	KEXPECT_FALSE(all_equal(buf, sizeof(buf), 0));
	KEXPECT_EQ(random_poll_mask(), 0x41u);
	KEXPECT_EQ(wait_for_random_bytes(), 0);
}

// Interrupts are mixed per processor and flushed into the pool after 1024
// of them (or a second), with a credit of one bit per 64.
void interrupts_credit(struct ktest *__kt)
{
	const int before = entropy_avail();

	unsigned long flags;

	local_irq_save(flags);
	for (int i = 0; i < 1024; i++)
		add_interrupt_randomness(5);
	local_irq_restore(flags);
	msleep(50); // the flush runs from a timer on this processor
	KEXPECT_GE(entropy_avail(), before + 16);
	KEXPECT_LE(entropy_avail(), before + 64);
	KEXPECT_FALSE(rng_is_initialized());
}

} // namespace

KTEST(random_unseeded, from_unseeded_to_ready)
{
	interrupts_credit(__kt);
	flags_and_buffers(__kt);
	devices_before_readiness(__kt);
	credit_to_ready(__kt);
	after_readiness(__kt);
}

// Seeded from RDRAND at start-up.
KTEST(random_seeded, ready_from_start_up)
{
	KEXPECT_TRUE(rng_is_initialized());
	KEXPECT_EQ(entropy_avail(), 256);
	KEXPECT_EQ(wait_for_random_bytes(), 0);
}

KTEST(random_seeded, outputs)
{
	// Lengths around the first 32 bytes and whole blocks, with a guard.
	static const size_t lengths[] = {1, 31, 32, 33, 64, 95, 96, 97, 200};
	for (size_t len : lengths) {
		u8 a[208], b[208];

		memset(a, 0, sizeof(a));
		memset(b, 0, sizeof(b));
		get_random_bytes(a, len);
		get_random_bytes(b, len);
			KEXPECT_TRUE(all_equal(a + len, sizeof(a) - len, 0));
		KEXPECT_NE(memcmp(a, b, len), 0);
	}

	// Batches hand out distinct elements and refill after 96 bytes.
	u64 seen[40];
	for (int i = 0; i < 40; i++)
		seen[i] = get_random_u64();
	int repeats = 0;
	for (int i = 0; i < 40; i++)
		for (int j = 0; j < i; j++)
			repeats += seen[i] == seen[j];
	KEXPECT_EQ(repeats, 0);

	// Bounded values stay below their bound; 1 gives 0.
	for (int i = 0; i < 1000; i++) {
		KEXPECT_LT(get_random_u32_below(7), 7u);
		KEXPECT_EQ(get_random_u32_below(1), 0u);
	}
	bool high_bit = false;
	for (int i = 0; i < 64 && !high_bit; i++)
		high_bit = get_random_u32_below(0) & 0x80000000u;
	// Bound 0 gives the full range.
	KEXPECT_TRUE(high_bit);

	// All byte values appear among 4096 bytes of u8 output.
	bool byte_seen[256] = {};
	for (int i = 0; i < 4096; i++)
		byte_seen[get_random_u8()] = true;
	int distinct = 0;
	for (bool s : byte_seen)
		distinct += s;
	KEXPECT_GT(distinct, 240);
}

// An unseeded "urandom" read runs the timer-jitter generator, which credits
// one bit per few timer samples until the generator is ready.
KTEST(random_jitter, urandom_read_runs_the_jitter_generator)
{
	u8 buf[40];

	KEXPECT_FALSE(rng_is_initialized());
	ktest_log::capture_start();
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(device_read(true, O_NONBLOCK, 0, buf, sizeof(buf)), 40);
	ktest_log::capture_stop();
	KEXPECT_FALSE(all_equal(buf, sizeof(buf), 0));

	const char *log = ktest_log::captured;
	const unsigned int len = ktest_log::captured_len;
	KEXPECT_TRUE(rng_is_initialized());
	KEXPECT_EQ(count_of(log, len, "random: crng init done"), 1);
	KEXPECT_EQ(count_of(log, len, "uninitialized urandom read"), 0);
	KEXPECT_EQ(entropy_avail(), 256);
}

namespace {
// Reads the sysctl file procname of "kernel/random" into buf (terminated).
int read_random_sysctl(const char *procname, char *buf, size_t size)
{
	const struct ctl_table *t = ktest_registered_sysctl("kernel/random", procname);
	size_t len = size - 1;
	loff_t pos = 0;

	if (!t)
		return -ENOENT;
	memset(buf, 0, size);
	return t->proc_handler(t, 0, buf, &len, &pos);
}

int write_random_sysctl(const char *procname, const char *text)
{
	const struct ctl_table *t = ktest_registered_sysctl("kernel/random", procname);
	char buf[16];
	size_t len = strlen(text);
	loff_t pos = 0;

	if (!t)
		return -ENOENT;
	strscpy(buf, text);
	return t->proc_handler(t, 1, buf, &len, &pos);
}
} // namespace

KTEST(random_seeded, sysctl_files)
{
	char a[64], b[64];

	KEXPECT_EQ(read_random_sysctl("poolsize", a, sizeof(a)), 0);
	KEXPECT_STREQ(a, "256\n");
	KEXPECT_EQ(read_random_sysctl("entropy_avail", a, sizeof(a)), 0);
	KEXPECT_STREQ(a, "256\n");

	// The writable-looking settings take writes and keep their values.
	KEXPECT_EQ(write_random_sysctl("write_wakeup_threshold", "64"), 0);
	KEXPECT_EQ(read_random_sysctl("write_wakeup_threshold", a, sizeof(a)), 0);
	KEXPECT_STREQ(a, "256\n");
	KEXPECT_EQ(write_random_sysctl("urandom_min_reseed_secs", "1"), 0);
	KEXPECT_EQ(read_random_sysctl("urandom_min_reseed_secs", a, sizeof(a)), 0);
	KEXPECT_STREQ(a, "60\n");

	// "uuid" is new on every read, "boot_id" fixed; neither is writable.
	KEXPECT_EQ(read_random_sysctl("uuid", a, sizeof(a)), 0);
	KEXPECT_EQ(read_random_sysctl("uuid", b, sizeof(b)), 0);
	KEXPECT_EQ(strlen(a), 37u);
	KEXPECT_EQ(a[8], '-');
	KEXPECT_EQ(a[14], '4'); // version 4
	KEXPECT_NE(strcmp(a, b), 0);
	KEXPECT_EQ(read_random_sysctl("boot_id", a, sizeof(a)), 0);
	KEXPECT_EQ(read_random_sysctl("boot_id", b, sizeof(b)), 0);
	KEXPECT_STREQ(a, b);
	KEXPECT_EQ(write_random_sysctl("uuid", "x"), -EPERM);
	KEXPECT_EQ(write_random_sysctl("boot_id", "x"), -EPERM);
}
