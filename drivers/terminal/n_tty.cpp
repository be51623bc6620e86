// N_TTY, the default line discipline: input editing, echo, signal
// characters, software flow control and output post-processing.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/ctype.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/math.h>
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/pid.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>
#include <kavro/vmalloc.h>

namespace {

constexpr unsigned int N_TTY_BUF_SIZE = 4096;
constexpr unsigned int TTY_THRESHOLD_THROTTLE = 128;
constexpr unsigned int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr unsigned int ECHO_OP_START = 0xff;
constexpr unsigned int ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned int ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned int ECHO_OP_ERASE_TAB = 0x82;
constexpr unsigned int ECHO_COMMIT_WATERMARK = 256;
constexpr unsigned int ECHO_BLOCK = 256;
constexpr unsigned int ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
constexpr unsigned int SIGIO_NR = 29;
constexpr int POLL_IN_BAND = 1;
constexpr int POLL_OUT_BAND = 2;
constexpr unsigned char EOF_MARKER = 0; // VEOF is stored as a flagged 0 byte

struct n_tty_data {
	size_t read_head;
	size_t commit_head;
	size_t canon_head;
	size_t echo_head;
	size_t echo_commit;
	size_t echo_mark;
	DECLARE_BITMAP(char_map, 256);
	unsigned long overrun_time;
	unsigned int num_overrun;
	bool no_room;
	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	unsigned char push : 1;
	u8 read_buf[N_TTY_BUF_SIZE];
	DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
	u8 echo_buf[N_TTY_BUF_SIZE];
	size_t read_tail;
	size_t line_start;
	size_t lookahead_count;
	unsigned int column;
	unsigned int canon_column;
	size_t echo_tail;
	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

inline struct n_tty_data *ldata_of(struct tty_struct *tty) { return static_cast<struct n_tty_data *>(tty->disc_data); }

inline size_t read_cnt(const struct n_tty_data *ldata) { return ldata->read_head - ldata->read_tail; }
inline u8 read_buf(const struct n_tty_data *ldata, size_t i) { return ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline u8 *read_buf_addr(struct n_tty_data *ldata, size_t i) { return &ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline u8 echo_buf(const struct n_tty_data *ldata, size_t i) { return ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline u8 *echo_buf_addr(struct n_tty_data *ldata, size_t i) { return &ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline size_t ring_sub(size_t a, size_t b) { return a - b; }
inline bool is_utf8_continuation(u8 c) { return (c & 0xc0) == 0x80; }
inline bool is_continuation(u8 c, const struct tty_struct *tty) { return I_IUTF8(tty) && is_utf8_continuation(c); }
inline bool is_control(u8 c) { return c < 0x20 || c == 0x7f; }

void zero_buffer(const struct tty_struct *tty, u8 *buffer, size_t size)
{
	if (L_ICANON(tty) && !L_ECHO(tty))
		memset(buffer, 0, size);
}

void tty_copy(const struct tty_struct *tty, void *to, size_t tail, size_t n)
{
	struct n_tty_data *ldata = static_cast<struct n_tty_data *>(tty->disc_data);
	size_t size = N_TTY_BUF_SIZE - tail;
	u8 *from = read_buf_addr(ldata, tail);
	if (n > size) {
		memcpy(to, from, size);
		zero_buffer(tty, from, size);
		to = static_cast<u8 *>(to) + size;
		n -= size;
		from = ldata->read_buf;
	}
	memcpy(to, from, n);
	zero_buffer(tty, from, n);
}

// Restarts the flip-buffer worker after the reader made room.
void n_tty_kick_worker(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (ldata->no_room) {
		ldata->no_room = false;
		if (tty->port && !tty->port->itty)
			if (printk_ratelimit())
			pr_warn("scheduling with invalid itty\n");
		if (test_bit(TTY_LDISC_HALTED, &tty->flags))
			if (printk_ratelimit())
			pr_warn("scheduling buffer work for halted ldisc\n");
		if (tty->port)
			tty_buffer_restart_work(tty->port);
	}
}

size_t chars_in_buffer(const struct tty_struct *tty)
{
	const struct n_tty_data *ldata = static_cast<const struct n_tty_data *>(tty->disc_data);
	if (ldata->icanon)
		return ldata->canon_head - ldata->read_tail;
	return ldata->commit_head - ldata->read_tail;
}

void n_tty_write_wakeup(struct tty_struct *tty)
{
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	kill_fasync(&tty->fasync, SIGIO_NR, POLL_OUT_BAND);
}

void n_tty_check_throttle(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (ldata->icanon && ldata->canon_head == ldata->read_tail)
		return;
	while (true) {
		tty->flow_change = TTY_THROTTLE_SAFE;
		if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
			break;
		if (tty_throttle_safe(tty))
			break;
	}
	tty->flow_change = 0;
}

void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (tty_is_pty(tty)) {
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		if (tty->link)
			tty_wakeup(tty->link);
		return;
	}
	while (true) {
		tty->flow_change = TTY_UNTHROTTLE_SAFE;
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
		if (tty_unthrottle_safe(tty))
			break;
	}
	tty->flow_change = 0;
}

inline void put_tty_queue(u8 c, struct n_tty_data *ldata)
{
	*read_buf_addr(ldata, ldata->read_head) = c;
	ldata->read_head++;
}

void reset_buffer_flags(struct n_tty_data *ldata)
{
	ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
	ldata->commit_head = 0;
	ldata->line_start = 0;
	ldata->erasing = 0;
	bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
	ldata->push = 0;
	ldata->lookahead_count = 0;
}

void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	if (tty->link && tty->link->ctrl.packet) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl.lock, flags);
		tty->ctrl.pktstatus |= TIOCPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

// ---- Output ----------------------------------------------------------------

// Outputs one character with the output-mode rules; bytes used or -1.
int do_output_char(u8 c, struct tty_struct *tty, int space)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O_ONLRET(tty))
			ldata->column = 0;
		if (O_ONLCR(tty)) {
			if (space < 2)
				return -1;
			ldata->canon_column = ldata->column = 0;
			tty->ops->write(tty, reinterpret_cast<const u8 *>("\r\n"), 2);
			return 2;
		}
		ldata->canon_column = ldata->column;
		break;
	case '\r':
		if (O_ONOCR(tty) && ldata->column == 0)
			return 0;
		if (O_OCRNL(tty)) {
			c = '\n';
			if (O_ONLRET(tty))
				ldata->canon_column = ldata->column = 0;
			break;
		}
		ldata->canon_column = ldata->column = 0;
		break;
	case '\t': {
		int spaces = 8 - (ldata->column & 7);
		if (O_TABDLY_XTABS(tty)) {
			if (space < spaces)
				return -1;
			ldata->column += spaces;
			tty->ops->write(tty, reinterpret_cast<const u8 *>("        "), spaces);
			return spaces;
		}
		ldata->column += spaces;
		break;
	}
	case '\b':
		if (ldata->column > 0)
			ldata->column--;
		break;
	default:
		if (!is_control(c)) {
			if (O_OLCUC(tty))
				c = toupper(c);
			if (!is_continuation(c, tty))
				ldata->column++;
		}
		break;
	}
	tty_put_char(tty, c);
	return 1;
}

int process_output(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	mutex_lock(&ldata->output_lock);
	int space = tty_write_room(tty);
	int retval = do_output_char(c, tty, space);
	mutex_unlock(&ldata->output_lock);
	return retval < 0 ? -1 : 0;
}

// Writes the longest prefix that needs no translation; bytes written or an error.
ssize_t process_output_block(struct tty_struct *tty, const u8 *buf, size_t nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	mutex_lock(&ldata->output_lock);
	unsigned int space = tty_write_room(tty);
	if (space == 0) {
		mutex_unlock(&ldata->output_lock);
		return 0;
	}
	if (nr > space)
		nr = space;
	size_t i;
	for (i = 0; i < nr; i++) {
		const u8 c = buf[i];
		switch (c) {
		case '\n':
			if (O_ONLRET(tty))
				ldata->column = 0;
			if (O_ONLCR(tty))
				goto break_out;
			ldata->canon_column = ldata->column;
			break;
		case '\r':
			if (O_ONOCR(tty) && ldata->column == 0)
				goto break_out;
			if (O_OCRNL(tty))
				goto break_out;
			ldata->canon_column = ldata->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ldata->column > 0)
				ldata->column--;
			break;
		default:
			if (!is_control(c)) {
				if (O_OLCUC(tty))
					goto break_out;
				if (!is_continuation(c, tty))
					ldata->column++;
			}
			break;
		}
	}
break_out:
	ssize_t written = i ? tty->ops->write(tty, buf, i) : 0;
	mutex_unlock(&ldata->output_lock);
	return written;
}

// Turns committed echo bytes into output; returns the room used.
size_t __process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	const int old_space = tty_write_room(tty);
	int space = old_space;
	size_t tail = ldata->echo_tail;

	while (ring_sub(ldata->echo_commit, tail) > 0) {
		u8 c = echo_buf(ldata, tail);
		if (c == ECHO_OP_START) {
			if (ring_sub(ldata->echo_commit, tail) < 2)
				goto not_yet_stored;
			const u8 op = echo_buf(ldata, tail + 1);
			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				if (ring_sub(ldata->echo_commit, tail) < 3)
					goto not_yet_stored;
				unsigned int num_chars = echo_buf(ldata, tail + 2);
				if (!(num_chars & 0x80))
					num_chars += ldata->canon_column;
				int num_bs = 8 - (num_chars & 7);
				if (num_bs > space)
					goto done;
				space -= num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					if (ldata->column > 0)
						ldata->column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ldata->canon_column = ldata->column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->column > 0)
					ldata->column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				if (space < 1)
					goto done;
				tty_put_char(tty, ECHO_OP_START);
				ldata->column++;
				space--;
				tail += 2;
				break;
			default:
				if (space < 2)
					goto done;
				tty_put_char(tty, '^');
				tty_put_char(tty, op ^ 0x40);
				ldata->column += 2;
				space -= 2;
				tail += 2;
				break;
			}
		} else {
			if (O_OPOST(tty)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					goto done;
				space -= retval;
			} else {
				if (!space)
					goto done;
				tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}
done:
	// The ring is nearly full: drop whole entries so it never overflows.
	while (ring_sub(ldata->echo_commit, tail) >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ldata, tail) == ECHO_OP_START) {
			if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}
not_yet_stored:
	ldata->echo_tail = tail;
	return old_space - space;
}

// With output_lock held: hands the echoes up to commit to output, releases
// the lock and lets the driver send what went out.
void output_echoes_unlock(struct tty_struct *tty, size_t commit)
{
	struct n_tty_data *ldata = ldata_of(tty);
	ldata->echo_commit = commit;
	size_t echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void commit_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	mutex_lock(&ldata->output_lock);
	size_t head = ldata->echo_head;
	ldata->echo_mark = head;
	size_t old = ldata->echo_commit - ldata->echo_tail;
	size_t nr = head - ldata->echo_tail;
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
		mutex_unlock(&ldata->output_lock);
		return;
	}
	output_echoes_unlock(tty, head);
}

void process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (ldata->echo_mark == ldata->echo_tail)
		return;
	mutex_lock(&ldata->output_lock);
	output_echoes_unlock(tty, ldata->echo_mark);
}

// Commits and processes pending echoes when there are any.
void flush_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if ((!L_ECHO(tty) && !L_ECHONL(tty)) || ldata->echo_commit == ldata->echo_head)
		return;
	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_head;
	__process_echoes(tty);
	mutex_unlock(&ldata->output_lock);
}

inline void add_echo_byte(u8 c, struct n_tty_data *ldata)
{
	*echo_buf_addr(ldata, ldata->echo_head) = c;
	smp_wmb();
	ldata->echo_head++;
}

void echo_move_back_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte(num_chars, ldata);
}

void echo_char_raw(u8 c, struct n_tty_data *ldata)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		add_echo_byte(c, ldata);
	}
}

void echo_char(u8 c, const struct tty_struct *tty)
{
	struct n_tty_data *ldata = static_cast<struct n_tty_data *>(tty->disc_data);
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		if (L_ECHOCTL(tty) && is_control(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(c, ldata);
	}
}

void finish_erasing(struct n_tty_data *ldata)
{
	if (ldata->erasing) {
		echo_char_raw('/', ldata);
		ldata->erasing = 0;
	}
}

// ---- Receiving ---------------------------------------------------------------

void eraser(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	enum { ERASE, WERASE, KILL } kill_type;
	if (ldata->read_head == ldata->canon_head)
		return;
	if (c == ERASE_CHAR(tty))
		kill_type = ERASE;
	else if (c == WERASE_CHAR(tty))
		kill_type = WERASE;
	else {
		if (!L_ECHO(tty)) {
			ldata->read_head = ldata->canon_head;
			return;
		}
		if (!L_ECHOK(tty) || !L_ECHOKE(tty) || !L_ECHOE(tty)) {
			ldata->read_head = ldata->canon_head;
			finish_erasing(ldata);
			echo_char(KILL_CHAR(tty), tty);
			if (L_ECHOK(tty))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = KILL;
	}

	bool seen_alnums = false;
	while (ring_sub(ldata->read_head, ldata->canon_head)) {
		size_t head = ldata->read_head;
		size_t cnt;
		// Erase a whole character, continuation bytes included.
		do {
			head--;
			c = read_buf(ldata, head);
		} while (is_continuation(c, tty) && ring_sub(head, ldata->canon_head));
		if (is_continuation(c, tty))
			break;
		if (kill_type == WERASE) {
			if (isalnum(c) || c == '_')
				seen_alnums = true;
			else if (seen_alnums)
				break;
		}
		cnt = ldata->read_head - head;
		ldata->read_head = head;
		if (L_ECHO(tty)) {
			if (L_ECHOPRT(tty)) {
				if (!ldata->erasing) {
					echo_char_raw('\\', ldata);
					ldata->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == ERASE && !L_ECHOE(tty)) {
				echo_char(ERASE_CHAR(tty), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				int after_tab = 0;
				size_t tail = ldata->read_head;
				// Count the columns since the last tab or the line start.
				while (ring_sub(tail, ldata->canon_head)) {
					tail--;
					c = read_buf(ldata, tail);
					if (c == '\t') {
						after_tab = 1;
						break;
					} else if (is_control(c)) {
						if (L_ECHOCTL(tty))
							num_chars += 2;
					} else if (!is_continuation(c, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (is_control(c) && L_ECHOCTL(tty)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!is_control(c) || L_ECHOCTL(tty)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (ldata->read_head == ldata->canon_head && L_ECHO(tty))
		finish_erasing(ldata);
}

void isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);
	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

void n_tty_isig(int sig, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (L_NOFLSH(tty)) {
		isig(sig, tty);
		return;
	}
	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);
	isig(sig, tty);
	mutex_lock(&ldata->output_lock);
	ldata->echo_head = ldata->echo_tail = 0;
	ldata->echo_mark = ldata->echo_commit = 0;
	mutex_unlock(&ldata->output_lock);
	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ldata);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

void n_tty_receive_break(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (I_IGNBRK(tty))
		return;
	if (I_BRKINT(tty)) {
		n_tty_isig(SIGINT, tty);
		return;
	}
	if (I_PARMRK(tty)) {
		put_tty_queue('\377', ldata);
		put_tty_queue('\0', ldata);
	}
	put_tty_queue('\0', ldata);
}

void n_tty_receive_overrun(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	ldata->num_overrun++;
	if (time_is_before_jiffies(ldata->overrun_time + HZ)) {
		pr_warn("%s %s: %u input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ldata->num_overrun);
		ldata->overrun_time = jiffies;
		ldata->num_overrun = 0;
	}
}

void n_tty_receive_parity_error(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (I_INPCK(tty)) {
		if (I_IGNPAR(tty))
			return;
		if (I_PARMRK(tty)) {
			put_tty_queue('\377', ldata);
			put_tty_queue('\0', ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue('\0', ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
}

void n_tty_receive_char_flagged(struct tty_struct *tty, u8 c, u8 flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s %s: unknown flag %u\n", tty_driver_name(tty), tty_name(tty), flag);
		break;
	}
}

void n_tty_receive_signal_char(struct tty_struct *tty, int signal, u8 c)
{
	n_tty_isig(signal, tty);
	if (I_IXON(tty))
		start_tty(tty);
	if (L_ECHO(tty)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

bool n_tty_is_char_flow_ctrl(struct tty_struct *tty, u8 c)
{
	return c == START_CHAR(tty) || c == STOP_CHAR(tty);
}

// Acts on VSTART/VSTOP; true when c was one of them.
bool n_tty_receive_char_flow_ctrl(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	if (!n_tty_is_char_flow_ctrl(tty, c))
		return false;
	if (lookahead_done)
		return true;
	if (c == START_CHAR(tty)) {
		start_tty(tty);
		process_echoes(tty);
		return true;
	}
	stop_tty(tty);
	return true;
}

void n_tty_receive_handle_newline(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);
	set_bit(ldata->read_head & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
	put_tty_queue(c, ldata);
	smp_store_release(&ldata->canon_head, ldata->read_head);
	kill_fasync(&tty->fasync, SIGIO_NR, POLL_IN_BAND);
	wake_up_poll_key(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
}

bool n_tty_receive_char_canon(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (c == ERASE_CHAR(tty) || c == KILL_CHAR(tty) || (c == WERASE_CHAR(tty) && L_IEXTEN(tty))) {
		eraser(c, tty);
		commit_echoes(tty);
		return true;
	}
	if (c == LNEXT_CHAR(tty) && L_IEXTEN(tty)) {
		ldata->lnext = 1;
		if (L_ECHO(tty)) {
			finish_erasing(ldata);
			if (L_ECHOCTL(tty)) {
				echo_char_raw('^', ldata);
				echo_char_raw('\b', ldata);
				commit_echoes(tty);
			}
		}
		return true;
	}
	if (c == REPRINT_CHAR(tty) && L_ECHO(tty) && L_IEXTEN(tty)) {
		size_t tail = ldata->canon_head;
		finish_erasing(ldata);
		echo_char(c, tty);
		echo_char_raw('\n', ldata);
		while (ring_sub(ldata->read_head, tail)) {
			echo_char(read_buf(ldata, tail), tty);
			tail++;
		}
		commit_echoes(tty);
		return true;
	}
	if (c == '\n') {
		if (L_ECHO(tty) || L_ECHONL(tty)) {
			echo_char_raw('\n', ldata);
			commit_echoes(tty);
		}
		n_tty_receive_handle_newline(tty, c);
		return true;
	}
	if (c == EOF_CHAR(tty)) {
		c = EOF_MARKER;
		n_tty_receive_handle_newline(tty, c);
		return true;
	}
	if ((c == EOL_CHAR(tty)) || (c == EOL2_CHAR(tty) && L_IEXTEN(tty))) {
		if (L_ECHO(tty)) {
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
			commit_echoes(tty);
		}
		if (c == 0xff && I_PARMRK(tty))
			put_tty_queue(c, ldata);
		n_tty_receive_handle_newline(tty, c);
		return true;
	}
	return false;
}

// Any byte restarts output stopped by VSTOP when IXANY is set.
void restart_output_on_any(struct tty_struct *tty)
{
	if (tty->flow.stopped && !tty->flow.tco_stopped && I_IXON(tty) && I_IXANY(tty)) {
		start_tty(tty);
		process_echoes(tty);
	}
}

// Echoes and stores a byte that is data; newline_raw echoes '\n' as itself.
void echo_and_store(struct tty_struct *tty, u8 c, bool newline_raw)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (L_ECHO(tty)) {
		finish_erasing(ldata);
		if (newline_raw && c == '\n') {
			echo_char_raw('\n', ldata);
		} else {
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}
	if (c == 0xff && I_PARMRK(tty))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

void n_tty_receive_char(struct tty_struct *tty, u8 c)
{
	restart_output_on_any(tty);
	echo_and_store(tty, c, false);
}

void n_tty_receive_char_special(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);
	if (I_IXON(tty) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
		return;
	if (L_ISIG(tty)) {
		if (c == INTR_CHAR(tty)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return;
		} else if (c == QUIT_CHAR(tty)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return;
		} else if (c == SUSP_CHAR(tty)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return;
		}
	}
	restart_output_on_any(tty);
	if (c == '\r') {
		if (I_IGNCR(tty))
			return;
		if (I_ICRNL(tty))
			c = '\n';
	} else if (c == '\n' && I_INLCR(tty)) {
		c = '\r';
	}
	if (ldata->icanon && n_tty_receive_char_canon(tty, c))
		return;
	echo_and_store(tty, c, true);
}

void n_tty_receive_char_closing(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	if (I_ISTRIP(tty))
		c &= 0x7f;
	if (I_IUCLC(tty) && L_IEXTEN(tty))
		c = tolower(c);
	if (I_IXON(tty)) {
		if (!n_tty_receive_char_flow_ctrl(tty, c, lookahead_done) && tty->flow.stopped &&
		    !tty->flow.tco_stopped && I_IXANY(tty) && c != INTR_CHAR(tty) && c != QUIT_CHAR(tty) &&
		    c != SUSP_CHAR(tty)) {
			start_tty(tty);
			process_echoes(tty);
		}
	}
}

void n_tty_receive_char_lnext(struct tty_struct *tty, u8 c, u8 flag)
{
	struct n_tty_data *ldata = ldata_of(tty);
	ldata->lnext = 0;
	if (likely(flag == TTY_NORMAL)) {
		if (I_ISTRIP(tty))
			c &= 0x7f;
		if (I_IUCLC(tty) && L_IEXTEN(tty))
			c = tolower(c);
		n_tty_receive_char(tty, c);
	} else {
		n_tty_receive_char_flagged(tty, c, flag);
	}
}

void n_tty_lookahead_flow_ctrl(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	ldata->lookahead_count += count;
	if (!I_IXON(tty))
		return;
	while (count--) {
		u8 flag = TTY_NORMAL;
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL))
			n_tty_receive_char_flow_ctrl(tty, *cp, false);
		cp++;
	}
}

void n_tty_receive_buf_real_raw(struct tty_struct *tty, const u8 *cp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	for (int pass = 0; pass < 2 && count; pass++) {
		size_t head = ldata->read_head & (N_TTY_BUF_SIZE - 1);
		size_t n = min(count, N_TTY_BUF_SIZE - head);
		memcpy(read_buf_addr(ldata, head), cp, n);
		ldata->read_head += n;
		cp += n;
		count -= n;
	}
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 flag = TTY_NORMAL;
	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL))
			put_tty_queue(*cp++, ldata);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

void n_tty_receive_buf_closing(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
			       bool lookahead_done)
{
	u8 flag = TTY_NORMAL;
	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL))
			n_tty_receive_char_closing(tty, *cp++, lookahead_done);
		else
			cp++;
	}
}

void n_tty_receive_buf_standard(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 flag = TTY_NORMAL;
	while (count--) {
		u8 c = *cp++;
		if (fp)
			flag = *fp++;
		if (ldata->lnext) {
			n_tty_receive_char_lnext(tty, c, flag);
			continue;
		}
		if (unlikely(flag != TTY_NORMAL)) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}
		if (I_ISTRIP(tty))
			c &= 0x7f;
		if (I_IUCLC(tty) && L_IEXTEN(tty))
			c = tolower(c);
		if (L_EXTPROC(tty)) {
			put_tty_queue(c, ldata);
			continue;
		}
		if (test_bit(c, ldata->char_map))
			n_tty_receive_char_special(tty, c, lookahead_done);
		else
			n_tty_receive_char(tty, c);
	}
}

void __receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	bool preops = I_ISTRIP(tty) || (I_IUCLC(tty) && L_IEXTEN(tty));
	size_t la_count = min(ldata->lookahead_count, count);

	if (ldata->real_raw)
		n_tty_receive_buf_real_raw(tty, cp, count);
	else if (ldata->raw || (L_EXTPROC(tty) && !preops))
		n_tty_receive_buf_raw(tty, cp, fp, count);
	else if (tty->closing && !L_EXTPROC(tty)) {
		if (la_count > 0)
			n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
		if (count > la_count)
			n_tty_receive_buf_closing(tty, cp + la_count, fp ? fp + la_count : nullptr,
						  count - la_count, false);
	} else {
		if (la_count > 0)
			n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
		if (count > la_count)
			n_tty_receive_buf_standard(tty, cp + la_count, fp ? fp + la_count : nullptr,
						   count - la_count, false);
		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}
	ldata->lookahead_count -= la_count;

	if (ldata->icanon && !L_EXTPROC(tty))
		return;
	smp_store_release(&ldata->commit_head, ldata->read_head);
	if (read_cnt(ldata)) {
		kill_fasync(&tty->fasync, SIGIO_NR, POLL_IN_BAND);
		wake_up_poll_key(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
	}
}

size_t n_tty_receive_buf_common(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool flow)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t rcvd = 0;
	int room;
	bool overflow;

	down_read(&tty->termios_rwsem);
	do {
		size_t tail = smp_load_acquire(&ldata->read_tail);
		room = N_TTY_BUF_SIZE - (ldata->read_head - tail);
		if (I_PARMRK(tty))
			room = DIV_ROUND_UP(room, 3);
		room--;
		if (room <= 0) {
			overflow = ldata->icanon && ldata->canon_head == tail;
			if (overflow && room < 0)
				ldata->read_head--;
			room = overflow;
			WRITE_ONCE(ldata->no_room, flow && !room);
		} else {
			overflow = false;
		}
		size_t n = min(count, static_cast<size_t>(room));
		if (!n)
			break;
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);
		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!test_bit(TTY_LDISC_CHANGING, &tty->flags));

	tty->receive_room = room;
	if (tty_is_pty(tty)) {
		if (overflow && tty->link) {
			tty->flow_change = TTY_UNTHROTTLE_SAFE;
			tty_unthrottle_safe(tty);
			tty->flow_change = 0;
		}
	} else {
		n_tty_check_throttle(tty);
	}
	if (unlikely(ldata->no_room)) {
		if (!chars_in_buffer(tty))
			n_tty_kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);
	return rcvd;
}

void n_tty_receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, false);
}

size_t n_tty_receive_buf2(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_set_termios(struct tty_struct *tty, const struct kernel_termios *old)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
		bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
		ldata->line_start = ldata->read_tail;
		if (!L_ICANON(tty) || !read_cnt(ldata)) {
			ldata->canon_head = ldata->read_tail;
			ldata->push = 0;
		} else {
			set_bit((ldata->read_head - 1) & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
			ldata->canon_head = ldata->read_head;
			ldata->push = 1;
		}
		ldata->commit_head = ldata->read_head;
		ldata->erasing = 0;
		ldata->lnext = 0;
	}

	ldata->icanon = (L_ICANON(tty) != 0);

	if (I_ISTRIP(tty) || I_IUCLC(tty) || I_IGNCR(tty) || I_ICRNL(tty) || I_INLCR(tty) || L_ICANON(tty) ||
	    I_IXON(tty) || L_ISIG(tty) || L_ECHO(tty) || I_PARMRK(tty)) {
		bitmap_zero(ldata->char_map, 256);
		if (I_IGNCR(tty) || I_ICRNL(tty))
			set_bit('\r', ldata->char_map);
		if (I_INLCR(tty))
			set_bit('\n', ldata->char_map);
		if (L_ICANON(tty)) {
			set_bit(ERASE_CHAR(tty), ldata->char_map);
			set_bit(KILL_CHAR(tty), ldata->char_map);
			set_bit(EOF_CHAR(tty), ldata->char_map);
			set_bit('\n', ldata->char_map);
			set_bit(EOL_CHAR(tty), ldata->char_map);
			if (L_IEXTEN(tty)) {
				set_bit(WERASE_CHAR(tty), ldata->char_map);
				set_bit(LNEXT_CHAR(tty), ldata->char_map);
				set_bit(EOL2_CHAR(tty), ldata->char_map);
				if (L_ECHO(tty))
					set_bit(REPRINT_CHAR(tty), ldata->char_map);
			}
		}
		if (I_IXON(tty)) {
			set_bit(START_CHAR(tty), ldata->char_map);
			set_bit(STOP_CHAR(tty), ldata->char_map);
		}
		if (L_ISIG(tty)) {
			set_bit(INTR_CHAR(tty), ldata->char_map);
			set_bit(QUIT_CHAR(tty), ldata->char_map);
			set_bit(SUSP_CHAR(tty), ldata->char_map);
		}
		clear_bit(__DISABLED_CHAR, ldata->char_map);
		ldata->raw = 0;
		ldata->real_raw = 0;
	} else {
		ldata->raw = 1;
		ldata->real_raw = (I_IGNBRK(tty) || (!I_BRKINT(tty) && !I_PARMRK(tty))) &&
				  (I_IGNPAR(tty) || !I_INPCK(tty)) &&
				  (tty->driver->flags & TTY_DRIVER_REAL_RAW);
	}

	if (old && (old->c_iflag & IXON) && !I_IXON(tty) && !tty->flow.tco_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

// ---- Reading -----------------------------------------------------------------

bool copy_from_read_buf(const struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = static_cast<struct n_tty_data *>(tty->disc_data);
	size_t head = smp_load_acquire(&ldata->commit_head);
	size_t tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);
	size_t n = min(head - ldata->read_tail, N_TTY_BUF_SIZE - tail);
	n = min(*nr, n);
	if (n) {
		u8 *from = read_buf_addr(ldata, tail);
		memcpy(*kbp, from, n);
		bool is_eof = n == 1 && *from == EOF_CHAR(tty);
		zero_buffer(tty, from, n);
		smp_store_release(&ldata->read_tail, ldata->read_tail + n);
		// Reading a lone VEOF in extended processing is an end of file.
		if (L_EXTPROC(tty) && ldata->icanon && is_eof && head == ldata->read_tail)
			return false;
		*kbp += n;
		*nr -= n;
		return head != ldata->read_tail;
	}
	return false;
}

bool canon_copy_from_read_buf(const struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = static_cast<struct n_tty_data *>(tty->disc_data);
	if (!*nr)
		return false;
	size_t canon_head = smp_load_acquire(&ldata->canon_head);
	size_t n = min(*nr, canon_head - ldata->read_tail);
	size_t tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);
	size_t size = min(tail + n, N_TTY_BUF_SIZE);

	// The first line end within n bytes, the search wrapping to slot 0.
	size_t eol = find_next_bit(ldata->read_flags, size, tail);
	bool found = eol != size;
	size_t more = n - (size - tail);
	if (!found && more) {
		eol = find_first_bit(ldata->read_flags, more);
		found = eol != more;
	}
	size_t c = n;
	if (found) {
		n = ((eol - tail) & (N_TTY_BUF_SIZE - 1)) + 1;
		c = n;
		if (read_buf(ldata, eol) == EOF_MARKER)
			c--;
	}

	tty_copy(tty, *kbp, tail, c);
	*kbp += c;
	*nr -= c;

	if (found) {
		clear_bit(eol, ldata->read_flags);
		smp_store_release(&ldata->read_tail, ldata->read_tail + n);
		if (!ldata->push)
			ldata->line_start = ldata->read_tail;
		else
			ldata->push = 0;
		return false;
	}
	smp_store_release(&ldata->read_tail, ldata->read_tail + n);
	return ldata->read_tail != canon_head;
}

void canon_skip_eof(struct n_tty_data *ldata)
{
	size_t canon_head = smp_load_acquire(&ldata->canon_head);
	size_t tail = ldata->read_tail;
	if (tail == canon_head)
		return;
	tail &= N_TTY_BUF_SIZE - 1;
	if (!test_bit(tail, ldata->read_flags) || read_buf(ldata, tail) != EOF_MARKER)
		return;
	clear_bit(tail, ldata->read_flags);
	smp_store_release(&ldata->read_tail, ldata->read_tail + 1);
}

bool input_available_p(const struct tty_struct *tty, int poll)
{
	const struct n_tty_data *ldata = static_cast<const struct n_tty_data *>(tty->disc_data);
	int amt = poll && !TIME_CHAR(tty) && MIN_CHAR(tty) ? MIN_CHAR(tty) : 1;
	if (ldata->icanon && !L_EXTPROC(tty))
		return ldata->canon_head != ldata->read_tail;
	return ldata->commit_head - ldata->read_tail >= static_cast<size_t>(amt);
}

int job_control(struct tty_struct *tty, struct file *file)
{
	// The redirecting console file is never subject to job control.
	if (file->f_op->write == redirected_tty_write)
		return 0;
	return __tty_check_change(tty, SIGTTIN);
}

ssize_t n_tty_read(struct tty_struct *tty, struct file *file, u8 *kbuf, size_t nr, void **cookie,
		   unsigned long offset)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 *kb = kbuf;
	int minimum, time;
	ssize_t retval = 0;
	long timeout;
	bool packet;
	size_t old_tail;

	if (*cookie) {
		if (ldata->icanon && !L_EXTPROC(tty)) {
			// Space 0 only skips an EOF marker left behind.
			if (!nr)
				canon_skip_eof(ldata);
			else if (canon_copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		} else {
			if (copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		}
		n_tty_kick_worker(tty);
		n_tty_check_unthrottle(tty);
		up_read(&tty->termios_rwsem);
		mutex_unlock(&ldata->atomic_read_lock);
		*cookie = nullptr;
		return kb - kbuf;
	}

	retval = job_control(tty, file);
	if (retval < 0)
		return retval;

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		if (mutex_lock_interruptible(&ldata->atomic_read_lock))
			return -ERESTARTSYS;
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ldata->icanon) {
		minimum = MIN_CHAR(tty);
		if (minimum) {
			time = (HZ / 10) * TIME_CHAR(tty);
		} else {
			timeout = (HZ / 10) * TIME_CHAR(tty);
			minimum = 1;
		}
	}

	packet = tty->ctrl.packet;
	old_tail = ldata->read_tail;

	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty->link->ctrl.pktstatus) {
			u8 cs;
			if (kb != kbuf)
				break;
			spin_lock_irq(&tty->link->ctrl.lock);
			cs = tty->link->ctrl.pktstatus;
			tty->link->ctrl.pktstatus = 0;
			spin_unlock_irq(&tty->link->ctrl.lock);
			*kb++ = cs;
			nr--;
			break;
		}

		if (!input_available_p(tty, 0)) {
			up_read(&tty->termios_rwsem);
			if (tty->port)
				tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, 0)) {
				if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(file))
					break;
				if (test_bit(TTY_HUPPING, &tty->flags))
					break;
				if (!timeout)
					break;
				if ((file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);
				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ldata->icanon && !L_EXTPROC(tty)) {
			if (canon_copy_from_read_buf(tty, &kb, &nr))
				goto more_to_be_read;
		} else {
			if (packet && kb == kbuf) {
				*kb++ = TIOCPKT_DATA;
				nr--;
			}
			if (copy_from_read_buf(tty, &kb, &nr) && kb - kbuf >= minimum)
				goto more_to_be_read;
		}

		n_tty_check_unthrottle(tty);

		if (kb - kbuf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (old_tail != ldata->read_tail) {
		smp_mb();
		n_tty_kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);
	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ldata->atomic_read_lock);
	if (kb - kbuf)
		retval = kb - kbuf;
	return retval;

more_to_be_read:
	// Keep the locks: the caller continues with the cookie set.
	remove_wait_queue(&tty->read_wait, &wait);
	*cookie = cookie;
	return kb - kbuf;
}

// ---- Writing -----------------------------------------------------------------

ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	const u8 *b = buf;
	ssize_t retval = 0;
	ssize_t num;

	if (L_TOSTOP(tty) && file->f_op->write != redirected_tty_write) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);
	process_echoes(tty);

	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->write_wait, &wait);
	while (true) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_OPOST(tty)) {
			while (nr > 0) {
				num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= num;
				if (nr == 0)
					break;
				const u8 c = *b;
				if (process_output(c, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_data *ldata = ldata_of(tty);
			while (nr > 0) {
				mutex_lock(&ldata->output_lock);
				num = tty->ops->write(tty, b, nr);
				mutex_unlock(&ldata->output_lock);
				if (num < 0) {
					retval = num;
					goto break_out;
				}
				if (!num)
					break;
				b += num;
				nr -= num;
			}
		}
		if (!nr)
			break;
		if ((file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->fasync)
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
	unsigned int mask = 0;
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, 1))
		mask |= EPOLLIN | EPOLLRDNORM;
	else {
		if (tty->port)
			tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, 1))
			mask |= EPOLLIN | EPOLLRDNORM;
	}
	if (tty->ctrl.packet && tty->link && tty->link->ctrl.pktstatus)
		mask |= EPOLLPRI | EPOLLIN | EPOLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		mask |= EPOLLHUP;
	if (tty_hung_up_p(file))
		mask |= EPOLLHUP;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < 256 && tty_write_room(tty) > 0)
		mask |= EPOLLOUT | EPOLLWRNORM;
	return mask;
}

unsigned long inq_canon(struct n_tty_data *ldata)
{
	if (ldata->canon_head == ldata->read_tail)
		return 0;
	size_t head = ldata->canon_head;
	size_t tail = ldata->read_tail;
	unsigned long nr = head - tail;
	// Skip the EOF markers.
	while (ring_sub(head, tail)) {
		if (test_bit(tail & (N_TTY_BUF_SIZE - 1), ldata->read_flags) && read_buf(ldata, tail) == EOF_MARKER)
			nr--;
		tail++;
	}
	return nr;
}

int n_tty_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct n_tty_data *ldata = ldata_of(tty);
	unsigned int num;
	switch (cmd) {
	case TIOCOUTQ:
		return put_user(static_cast<int>(tty_chars_in_buffer(tty)), reinterpret_cast<int __user *>(arg));
	case TIOCINQ:
		down_write(&tty->termios_rwsem);
		if (L_ICANON(tty) && !L_EXTPROC(tty))
			num = inq_canon(ldata);
		else
			num = read_cnt(ldata);
		up_write(&tty->termios_rwsem);
		return put_user(static_cast<int>(num), reinterpret_cast<int __user *>(arg));
	default:
		return n_tty_ioctl_helper(tty, cmd, arg);
	}
}

int n_tty_open(struct tty_struct *tty)
{
	auto *ldata = static_cast<struct n_tty_data *>(vzalloc(sizeof(struct n_tty_data)));
	if (!ldata)
		return -ENOMEM;
	ldata->overrun_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);
	tty->disc_data = ldata;
	tty->closing = false;
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

void n_tty_close(struct tty_struct *tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	down_write(&tty->termios_rwsem);
	vfree(tty->disc_data);
	tty->disc_data = nullptr;
	up_write(&tty->termios_rwsem);
}

} // namespace

struct tty_ldisc_ops n_tty_ops = {
	.name = "n_tty",
	.num = N_TTY,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.receive_buf2 = n_tty_receive_buf2,
	.lookahead_buf = n_tty_lookahead_flow_ctrl,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
}

void n_tty_init()
{
	tty_register_ldisc(&n_tty_ops);
}
