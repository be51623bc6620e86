// Supervisor-mode access and execution prevention on real user pages: the
// user-access routines open their window, everything else that touches a
// user page from the kernel ends in an oops.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/cpufeature.h>
#include <x86/cr-pinning.h>
#include <x86/page.h>
#include <x86/processor.h>

#include "user_pages.h"

using ktest_user::map_user_page;
using ktest_user::unmap_user_page;
using ktest_user::USER_BASE;

namespace {
// Two user pages: the first mapped, the one after it not.
constexpr unsigned long SMAP_PAGE = USER_BASE + 0x10000;
constexpr unsigned long SMAP_HOLE = SMAP_PAGE + PAGE_SIZE;

template <typename T = void>
T *user(unsigned long a) { return reinterpret_cast<T *>(a); }

alignas(8) unsigned char kbuf[256];
} // namespace

KTEST(smap, protection_is_on)
{
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_SMAP));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_SMEP));
	KEXPECT_TRUE(read_cr4() & X86_CR4_SMAP);
	KEXPECT_TRUE(read_cr4() & X86_CR4_SMEP);
	// Kernel code runs with the window closed.
	unsigned long flags;
	asm volatile("pushfl; popl %0" : "=r"(flags));
	KEXPECT_FALSE(flags & 0x40000UL);
}

KTEST(smap, user_access_routines_reach_user_pages)
{
	auto *page = static_cast<unsigned char *>(map_user_page(SMAP_PAGE));
	KEXPECT_TRUE(page != nullptr);
	if (!page)
		return;
	unmap_user_page(SMAP_HOLE);
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		page[i] = static_cast<unsigned char>(i * 13 + 1);

	// Block copies both ways, single values, strings and zeroing.
	memset(kbuf, 0, sizeof(kbuf));
	KEXPECT_EQ(_copy_from_user(kbuf, user(SMAP_PAGE + 3), 200), 0UL);
	KEXPECT_EQ(memcmp(kbuf, page + 3, 200), 0);
	for (unsigned i = 0; i < sizeof(kbuf); i++)
		kbuf[i] = static_cast<unsigned char>(0xa0 ^ i);
	KEXPECT_EQ(_copy_to_user(user(SMAP_PAGE + 1000), kbuf, sizeof(kbuf)), 0UL);
	KEXPECT_EQ(memcmp(page + 1000, kbuf, sizeof(kbuf)), 0);

	u32 v = 0;
	KEXPECT_EQ(__get_user_4(user(SMAP_PAGE + 8), &v), 0);
	KEXPECT_EQ(memcmp(&v, page + 8, 4), 0);
	KEXPECT_EQ(__put_user_4(user(SMAP_PAGE + 16), 0x12345678U), 0);
	KEXPECT_EQ(memcmp(page + 16, "\x78\x56\x34\x12", 4), 0);
	u64 q = 0;
	KEXPECT_EQ(__get_user_nocheck_8(user(SMAP_PAGE + 16), &q), 0);
	KEXPECT_EQ(static_cast<u32>(q), 0x12345678U);

	memcpy(page + 2000, "ring", 5);
	KEXPECT_EQ(strnlen_user(user<const char>(SMAP_PAGE + 2000), 64), 5L);
	char s[8];
	KEXPECT_EQ(strncpy_from_user(s, user<const char>(SMAP_PAGE + 2000), sizeof(s)), 4L);
	KEXPECT_EQ(strcmp(s, "ring"), 0);
	KEXPECT_EQ(clear_user(user(SMAP_PAGE + 2000), 5), 0UL);
	KEXPECT_EQ(check_zeroed_user(user(SMAP_PAGE + 2000), 5), 1);

	// A fault inside the window on the unmapped page after it ends in the
	// fix-up with a short count, not in the report of an access outside
	// the window.
	memset(kbuf, 0xcc, sizeof(kbuf));
	KEXPECT_EQ(_copy_from_user(kbuf, user(SMAP_HOLE - 40), 100), 60UL);
	KEXPECT_EQ(memcmp(kbuf, page + PAGE_SIZE - 40, 40), 0);
	KEXPECT_EQ(kbuf[40], 0);
	KEXPECT_EQ(_copy_to_user(user(SMAP_HOLE - 6), kbuf, 10), 4UL);
	KEXPECT_EQ(__get_user_4(user(SMAP_HOLE), &v), -EFAULT);
	KEXPECT_EQ(__put_user_4(user(SMAP_HOLE - 2), 1), -EFAULT);

	// The window is closed again after each routine, fault or not.
	unsigned long flags;
	asm volatile("pushfl; popl %0" : "=r"(flags));
	KEXPECT_FALSE(flags & 0x40000UL);
}

// Expected deaths, each booted on its own.
KTEST_MANUAL(oops_smap, plain_read_of_a_user_page)
{
	if (!map_user_page(SMAP_PAGE))
		return;
	(void)*reinterpret_cast<volatile u32 *>(SMAP_PAGE);
}

KTEST_MANUAL(oops_smep, kernel_runs_a_user_page)
{
	auto *page = static_cast<unsigned char *>(map_user_page(SMAP_PAGE));
	if (!page)
		return;
	page[0] = 0xc3; // ret
	reinterpret_cast<void (*)()>(SMAP_PAGE)();
}
