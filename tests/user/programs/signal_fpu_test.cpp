// The FPU state of a program across a signal handler: the x87 control
// word and stack and an SSE register come back as they were, whatever the
// handler did. (Not run under qemu-i386, whose signal return leaves the
// x87 registers as the handler left them.)
#include <user/string.h>
#include <user/test.h>

namespace {
constexpr unsigned long SA_RESTORER = 0x04000000;
constexpr int SIGUSR2_ = 12;
volatile int calls;

extern "C" void fpu_restorer();
asm(".pushsection .text\n"
    ".globl fpu_restorer\n"
    "fpu_restorer:\n\t"
    "popl %eax\n\tmovl $119, %eax\n\tint $0x80\n"
    ".popsection\n");

void clobber_fpu(int)
{
	asm volatile("fninit\n\tfld1\n\tfld1\n\txorps %%xmm1, %%xmm1" ::: "memory");
	calls = calls + 1;
}

struct ksigaction {
	unsigned long handler, flags, restorer;
	unsigned long long mask;
};
int set_handler(int sig, void (*fn)(int), unsigned long flags)
{
	ksigaction act = {reinterpret_cast<unsigned long>(fn), flags | SA_RESTORER,
			  reinterpret_cast<unsigned long>(fpu_restorer), 0};
	return syscall(SYS_rt_sigaction, sig, &act, nullptr, 8);
}
void reset() { calls = 0; }
int set_disposition(int sig, unsigned long handler)
{
	ksigaction act = {handler, 0, 0, 0};
	return syscall(SYS_rt_sigaction, sig, &act, nullptr, 8);
}
} // namespace

// The interrupted program gets back its FPU registers (the x87 control
// word, the x87 stack, an SSE register), whatever the handler did to them.
TEST(fpu_state_survives_handler)
{
	reset();
	ASSERT_EQ(set_handler(SIGUSR2_, clobber_fpu, 0), 0);
	static const float seven = 7.0f;
	static const unsigned short cw = 0x27f; // double precision
	double top = 0;
	float x = 0;
	unsigned short cw_after = 0;
	// One block from loading the registers to storing them: the signal
	// arrives on the return from tkill.
	long tid = sys_gettid(), ret;
	asm volatile("fninit\n\tfldcw %[cw]\n\tfldpi\n\tmovss %[seven], %%xmm1\n\t"
		     "int $0x80\n\t"
		     "fnstcw %[cw_after]\n\tfstpl %[top]\n\tmovss %%xmm1, %[x]\n\tfninit"
		     : "=a"(ret), [top] "=m"(top), [x] "=m"(x), [cw_after] "=m"(cw_after)
		     : "a"(SYS_tkill), "b"(tid), "c"(SIGUSR2_), [seven] "m"(seven), [cw] "m"(cw)
		     : "memory");
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(cw_after, 0x27f);
	unsigned int xbits;
	memcpy(&xbits, &x, sizeof(xbits));
	EXPECT_EQ(xbits, 0x40e00000U);
	unsigned long long bits;
	memcpy(&bits, &top, sizeof(bits));
	EXPECT_EQ(bits, 0x400921fb54442d18ULL);
	set_disposition(SIGUSR2_, 0);
}

