// Typed input on the serial line reaches the terminal through the port's
// interrupt: the runner types a line into QEMU's serial port once the test
// says it is listening (suites-serial.cmake), and the line arrives through
// ttyS0 with interrupt 4 counting.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/irq.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>

#include "user_pages.h"

KTEST_MANUAL(serial_input, typed_line_reaches_the_tty)
{
	constexpr unsigned long UBUF = ktest_user::USER_BASE + 0x500000;
	if (!ktest_user::map_user_page(UBUF)) {
		KEXPECT_TRUE(false);
		return;
	}
	init_mkdir("/serial-input", 0755);
	KEXPECT_EQ(init_mknod("/serial-input/ttyS0", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64))), 0);
	struct file *f = filp_open("/serial-input/ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return;
	const unsigned int irqs_before = kstat_irqs_usr(4);
	pr_info("serial input: listening\n");

	// A whole line in canonical mode; give the typist up to 20 s.
	char line[64] = {};
	ssize_t n = -EAGAIN;
	for (int i = 0; i < 1000 && n == -EAGAIN; i++) {
		s64 pos = 0;
		n = vfs_read(f, reinterpret_cast<char __user *>(UBUF), sizeof(line) - 1, &pos);
		if (n == -EAGAIN)
			msleep(10);
	}
	KEXPECT_GT(n, 0);
	if (n > 0)
		KEXPECT_EQ(copy_from_user(line, reinterpret_cast<const void __user *>(UBUF), static_cast<unsigned long>(n)),
			   0ul);
	KEXPECT_STREQ(line, "typed on the serial line\n");
	// Each received byte raised the port's interrupt (the FIFO may gather a few).
	KEXPECT_GT(kstat_irqs_usr(4), irqs_before);
	fput(f);
	ktest_user::unmap_user_page(UBUF);
}

// Input at the line's full rate: the runner types 48 lines of 64 bytes in one
// go; every line arrives whole and in order while this reader keeps up.
KTEST_MANUAL(serial_input_bulk, typed_lines_arrive_whole_and_in_order)
{
	constexpr unsigned long UBUF = ktest_user::USER_BASE + 0x500000;
	if (!ktest_user::map_user_page(UBUF)) {
		KEXPECT_TRUE(false);
		return;
	}
	init_mkdir("/serial-input", 0755);
	init_mknod("/serial-input/ttyS0", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64)));
	struct file *f = filp_open("/serial-input/ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return;
	pr_info("serial bulk input: listening\n");
	constexpr int LINES = 48;
	int got_lines = 0;
	bool in_order = true;
	for (int tries = 0; tries < 3000 && got_lines < LINES; tries++) {
		char line[128] = {};
		s64 pos = 0;
		const ssize_t n = vfs_read(f, reinterpret_cast<char __user *>(UBUF), sizeof(line) - 1, &pos);
		if (n == -EAGAIN) {
			msleep(10);
			continue;
		}
		if (n <= 0)
			break;
		KEXPECT_EQ(copy_from_user(line, reinterpret_cast<const void __user *>(UBUF), static_cast<unsigned long>(n)),
			   0ul);
		// "line NN " and 55 letters of the alphabet, cycled from NN.
		char want[128];
		int len = snprintf(want, sizeof(want), "line %02d ", got_lines);
		for (int i = 0; i < 55; i++)
			want[len++] = static_cast<char>('a' + (got_lines + i) % 26);
		want[len++] = '\n';
		want[len] = '\0';
		if (strcmp(line, want) != 0) {
			pr_err("serial bulk input: line %d came as \"%s\"\n", got_lines, line);
			in_order = false;
		}
		got_lines++;
	}
	KEXPECT_EQ(got_lines, LINES);
	KEXPECT_TRUE(in_order);
	fput(f);
	ktest_user::unmap_user_page(UBUF);
}
