// Plain "%p" and its relatives: the keyed hash with its boot-time key, the
// boot parameters that change it, "%px", "%pK" under kptr_restrict and "%pe".
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/siphash.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "host_layer.h"
#include "printf_services.h"
#include "textsvc_services.h"
#include "../../../lib/vsprintf.h"

namespace {

std::string fmt(const char *f, ...)
{
	char buf[256];
	va_list ap;

	va_start(ap, f);
	int n = vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	EXPECT_LT(n, static_cast<int>(sizeof(buf)));
	return std::string(buf);
}

std::string hex8(unsigned long v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%08lx", v);
	return buf;
}

void *const ADDR = reinterpret_cast<void *>(0xc1234560);

class PointerHash : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::printk_clear();
		host::set_rng_ready(true);
		host::set_irq_context(false, false, false);
		host::set_syslog_capable(true);
		host::set_current_ids(0, 0, 0, 0);
		kptr_restrict = 0;
	}
	void TearDown() override { kptr_restrict = 0; }
};

// Each test runs in a process of its own, so the key starts out not ready.
TEST_F(PointerHash, BeforeTheKeyIsReady)
{
	unsigned long h = 0;

	EXPECT_EQ(ptr_to_hashval(ADDR, &h), -EBUSY);
	EXPECT_EQ(fmt("%p", ADDR), "(ptrval)");
	// The substitute takes exactly 8 columns, whatever the width asks.
	EXPECT_EQ(fmt("[%20p]", ADDR), "[(ptrval)]");
	EXPECT_EQ(fmt("[%-3p]", ADDR), "[(ptrval)]");
	// Null and error values are printed raw at any time.
	EXPECT_EQ(fmt("%p", nullptr), "00000000");
	EXPECT_EQ(fmt("%p", ERR_PTR(-EINVAL)), "ffffffea");
}

TEST_F(PointerHash, KeyComesFromTheRandomGeneratorOnceItIsReady)
{
	const unsigned char pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	struct sip_key key;
	unsigned long h = 0;

	host::set_random_pattern(pattern, sizeof(pattern));
	host::set_rng_ready(false);
	vsprintf_init_hashval();
	EXPECT_EQ(fmt("%p", ADDR), "(ptrval)");
	EXPECT_EQ(ptr_to_hashval(ADDR, &h), -EBUSY);

	host::set_rng_ready(true);
	ASSERT_EQ(ptr_to_hashval(ADDR, &h), 0);
	memcpy(&key, pattern, sizeof(key));
	EXPECT_EQ(h, static_cast<u32>(siphash_1u32(0xc1234560, &key)));
	EXPECT_EQ(fmt("%p", ADDR), hex8(h));
	host::set_random_pattern(nullptr, 0);
}

TEST_F(PointerHash, HashIsStablePerAddressAndHidesIt)
{
	vsprintf_init_hashval();
	const std::string a = fmt("%p", ADDR);
	const std::string b = fmt("%p", static_cast<char *>(ADDR) + 1);

	EXPECT_EQ(a.size(), 8u);
	EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
	EXPECT_EQ(fmt("%p", ADDR), a);
	EXPECT_NE(a, b);
	EXPECT_NE(a, "c1234560");
	// Width and flags apply to the hash as to any number.
	EXPECT_EQ(fmt("%12p|%-12p|", ADDR, ADDR), "    " + a + "|" + a + "    |");
	// Letters the engine does not know fall back to the hash.
	EXPECT_EQ(fmt("%pZ", ADDR), a);
	EXPECT_EQ(fmt("%p", nullptr), "00000000");
}

TEST_F(PointerHash, RawFormIgnoresTheHash)
{
	vsprintf_init_hashval();
	EXPECT_EQ(fmt("%px", ADDR), "c1234560");
	EXPECT_EQ(fmt("%px", reinterpret_cast<void *>(0xab)), "000000ab");
	EXPECT_EQ(fmt("[%12px]", reinterpret_cast<void *>(0xab)), "[          ab]");
}

TEST_F(PointerHash, NoHashPointersPrintsRawAddressesAndTheNoticeOnce)
{
	static const char *const lines[] = {
		"**********************************************************\n",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n",
		"**                                                      **\n",
		"** This system shows unhashed kernel memory addresses   **\n",
		"** via the console, logs, and other interfaces. This    **\n",
		"** might reduce the security of your system.            **\n",
		"**                                                      **\n",
		"** If you see this message and you are not debugging    **\n",
		"** the kernel, report this immediately to your system   **\n",
		"** administrator!                                       **\n",
		"**                                                      **\n",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n",
		"**********************************************************\n",
	};
	std::string want;

	for (const char *l : lines)
		want += std::string(KERN_WARNING) + l;
	EXPECT_EQ(no_hash_pointers_enable(nullptr), 0);
	EXPECT_EQ(no_hash_pointers_enable(nullptr), 0);
	EXPECT_EQ(std::string(host::printk_log()), want);
	EXPECT_TRUE(no_hash_pointers);

	// Even before the key is ready.
	EXPECT_EQ(fmt("%p", ADDR), "c1234560");
	EXPECT_EQ(fmt("%pK", ADDR), "c1234560");
	EXPECT_EQ(fmt("%pe", ADDR), "c1234560");
}

TEST_F(PointerHash, WeakHashIsAMultiplicationUsableBeforeTheKey)
{
	EXPECT_EQ(debug_boot_weak_hash_enable(nullptr), 0);
	EXPECT_EQ(std::string(host::printk_log()), KERN_INFO "debug_boot_weak_hash enabled\n");
	EXPECT_EQ(fmt("%p", ADDR), hex8(static_cast<u32>(0xc1234560u * 0x61C88647u)));
	EXPECT_EQ(fmt("%p", nullptr), "00000000");
	// The exported hash is always the keyed one.
	unsigned long h;
	EXPECT_EQ(ptr_to_hashval(ADDR, &h), -EBUSY);
}

TEST_F(PointerHash, RestrictedPointersFollowKptrRestrict)
{
	vsprintf_init_hashval();
	const std::string hashed = fmt("%p", ADDR);

	kptr_restrict = 0;
	EXPECT_EQ(fmt("%pK", ADDR), hashed);

	kptr_restrict = 1;
	EXPECT_EQ(fmt("%pK", ADDR), "c1234560");
	host::set_syslog_capable(false);
	EXPECT_EQ(fmt("%pK", ADDR), "00000000");
	host::set_syslog_capable(true);
	// A reader that changed identity (a set-id program) sees nothing.
	host::set_current_ids(1000, 0, 0, 0);
	EXPECT_EQ(fmt("%pK", ADDR), "00000000");
	host::set_current_ids(0, 0, 1000, 0);
	EXPECT_EQ(fmt("%pK", ADDR), "00000000");
	host::set_current_ids(1000, 1000, 100, 100);
	EXPECT_EQ(fmt("%pK", ADDR), "c1234560");

	// No reader to check in interrupt context.
	const bool contexts[3][3] = {{true, false, false}, {false, true, false}, {false, false, true}};
	for (const auto &c : contexts) {
		host::set_irq_context(c[0], c[1], c[2]);
		EXPECT_EQ(fmt("%pK", ADDR), "pK-error");
		EXPECT_EQ(fmt("[%10pK]", ADDR), "[  pK-error]");
	}
	host::set_irq_context(false, false, false);

	kptr_restrict = 2;
	EXPECT_EQ(fmt("%pK", ADDR), "00000000");
	host::set_irq_context(true, false, false);
	EXPECT_EQ(fmt("%pK", ADDR), "00000000");
}

TEST_F(PointerHash, ErrorPointersByName)
{
	vsprintf_init_hashval();
	EXPECT_EQ(fmt("%pe", ERR_PTR(-ENOMEM)), "-ENOMEM");
	EXPECT_EQ(fmt("[%10pe]", ERR_PTR(-EINVAL)), "[   -EINVAL]");
	// An error number without a name prints as a number.
	EXPECT_EQ(fmt("%pe", ERR_PTR(-600)), "-600");
	EXPECT_EQ(fmt("%pe", ERR_PTR(-4095)), "-4095");
	// Anything else is a plain pointer.
	EXPECT_EQ(fmt("%pe", ADDR), fmt("%p", ADDR));
	EXPECT_EQ(fmt("%pe", nullptr), "00000000");
}

} // namespace
