// The main pass of the boot command line: setup handlers, and the words no
// one claims becoming the first program's arguments and environment, with
// their limits.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/boot_params.h>
#include <kavro/errno.h>
#include <kavro/moduleparam.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {

std::vector<std::string> collected(const char *const *v, int from)
{
	std::vector<std::string> out;
	for (int i = from; v[i]; i++)
		out.push_back(v[i]);
	return out;
}

class BootParams : public ::testing::Test {
protected:
	char line[2048];

	void SetUp() override
	{
		for (auto &a : argv_init)
			a = nullptr;
		for (auto &e : envp_init)
			e = nullptr;
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=kavro";
		panic_later = panic_param = nullptr;
		execute_command = nullptr;
		ramdisk_execute_command = "/init";
		reset_devices = 0;
	}

	// The main pass with no kernel parameters, then the words after "--".
	void boot(const std::string &text)
	{
		strncpy(line, text.c_str(), sizeof(line) - 1);
		parse_init_args(parse_args("Booting kernel", line, nullptr, 0, -1, -1, nullptr, unknown_bootoption));
	}
};

using Words = std::vector<std::string>;

TEST_F(BootParams, UnclaimedWordsGoToTheFirstProgram)
{
	boot("BOOT_IMAGE=/vmkavro foo=bar baz \"quoted=a b\" \"solo word\" =lead mod.opt=1 kexec_jump "
	     "foo=again -- x=1 -- y");
	// After the first "--" every word is an argument, a second "--" too.
	EXPECT_EQ(collected(argv_init, 1), (Words{"baz", "solo word", "=lead", "x=1", "--", "y"}));
	// A second value of the same name replaces the first.
	EXPECT_EQ(collected(envp_init, 2), (Words{"foo=again", "quoted=a b"}));
	EXPECT_EQ(panic_later, nullptr);
}

TEST_F(BootParams, SetupHandlersOfStartUp)
{
	boot("a1 a2 rdinit=/sbin/rd init=/bin/sh reset-devices after");
	EXPECT_STREQ(ramdisk_execute_command, "/sbin/rd");
	EXPECT_STREQ(execute_command, "/bin/sh");
	EXPECT_EQ(reset_devices, 1);
	// "init=" starts the program's arguments afresh.
	EXPECT_EQ(collected(argv_init, 1), (Words{"after"}));
}

TEST_F(BootParams, InitClearsEveryArgumentSlot)
{
	std::string text;
	for (int i = 1; i <= 32; i++)
		text += "w" + std::to_string(i) + " ";
	boot(text + "init=/bin/sh");
	for (unsigned i = 1; i < sizeof(argv_init) / sizeof(argv_init[0]); i++)
		EXPECT_EQ(argv_init[i], nullptr) << i;
	// All 32 slots are free again.
	boot(text);
	EXPECT_EQ(collected(argv_init, 1).size(), 32u);
	EXPECT_EQ(panic_later, nullptr);
}

TEST_F(BootParams, TooManyArgumentsOrEnvironmentEntries)
{
	std::string args, envs;
	for (int i = 1; i <= 33; i++) {
		args += "w" + std::to_string(i) + " ";
		envs += "e" + std::to_string(i) + "=1 ";
	}
	boot(args);
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "w33");
	EXPECT_EQ(argv_init[33], nullptr);

	SetUp();
	// 33 entries in all, the two presets included: the 32nd word overflows.
	boot(envs);
	EXPECT_STREQ(panic_later, "env");
	EXPECT_STREQ(panic_param, "e32=1");
	EXPECT_EQ(collected(envp_init, 0).size(), 33u);

	// After "--" the same limit holds.
	SetUp();
	boot("-- " + args);
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "w33");
}

TEST_F(BootParams, NothingCollectedAfterAnOverflow)
{
	std::string args;
	for (int i = 1; i <= 33; i++)
		args += "w" + std::to_string(i) + " ";
	boot(args + "later more=1");
	EXPECT_STREQ(panic_param, "w33");
	EXPECT_EQ(collected(envp_init, 2), Words{});
}

} // namespace
