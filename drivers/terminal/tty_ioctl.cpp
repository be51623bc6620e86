// Termios: installing new modes, the mode ioctls, throttling and the
// drain wait; and the baud-rate helpers.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>

const struct kernel_termios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0x00, 0x01, 0x00, 0x11, 0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17, 0x16,
		 0x00, 0x00, 0x00},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

// ---- Baud rates ----------------------------------------------------------------

namespace {

constexpr speed_t baud_table[] = {0,      50,     75,     110,     134,     150,     200,     300,
				  600,    1200,   1800,   2400,    4800,    9600,    19200,   38400,
				  57600,  115200, 230400, 460800,  500000,  576000,  921600,  1000000,
				  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr unsigned int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);

constexpr u32 baud_bits(unsigned int i) { return i < 16 ? i : 0x1000 | (i - 15); }

speed_t baud_of_code(u32 cbaud)
{
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		cbaud += 15;
	}
	return cbaud < n_baud_table ? baud_table[cbaud] : 0;
}

} // namespace

speed_t tty_termios_baud_rate(const struct kernel_termios *termios)
{
	u32 cbaud = termios->c_cflag & CBAUD;
	if (cbaud == BOTHER)
		return termios->c_ospeed;
	return baud_of_code(cbaud);
}

speed_t tty_termios_input_baud_rate(const struct kernel_termios *termios)
{
	u32 cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	if (cbaud == BOTHER)
		return termios->c_ispeed;
	return baud_of_code(cbaud);
}

void tty_termios_encode_baud_rate(struct kernel_termios *termios, speed_t ibaud, speed_t obaud)
{
	int iclose = ibaud / 50, oclose = obaud / 50;
	int ifound = -1, ofound = -1;
	bool ibinput = false;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
		ibinput = true;
	// An exact request gets an exact answer.
	if ((termios->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	termios->c_cflag &= ~CBAUD;
	termios->c_cflag &= ~CIBAUD;

	for (unsigned int i = 0; i < n_baud_table; i++) {
		if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
			termios->c_cflag |= baud_bits(i);
			ofound = i;
		}
		if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
			if (ofound == static_cast<int>(i) && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= baud_bits(i) << IBSHIFT;
			}
		}
	}
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

// ---- Driver services -------------------------------------------------------------

unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

unsigned int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = 0;
	up_write(&tty->termios_rwsem);
}

bool tty_throttle_safe(struct tty_struct *tty)
{
	bool ret = true;
	mutex_lock(&tty->throttle_mutex);
	if (!tty_throttled(tty)) {
		if (tty->flow_change != TTY_THROTTLE_SAFE)
			ret = false;
		else {
			set_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

bool tty_unthrottle_safe(struct tty_struct *tty)
{
	bool ret = true;
	mutex_lock(&tty->throttle_mutex);
	if (tty_throttled(tty)) {
		if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
			ret = false;
		else {
			clear_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->write_wait, &wait);
	while (tty_chars_in_buffer(tty) && timeout > 0 && !signal_pending(current))
		timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
	remove_wait_queue(&tty->write_wait, &wait);
	if (timeout <= 0 || signal_pending(current))
		return;
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, timeout);
}

// ---- Termios -----------------------------------------------------------------------

void tty_termios_copy_hw(struct kernel_termios *new_termios, const struct kernel_termios *old)
{
	new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
	new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const struct kernel_termios *a, const struct kernel_termios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return (a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL);
}

unsigned char tty_get_char_size(unsigned int cflag)
{
	switch (cflag & CSIZE) {
	case CS5:
		return 5;
	case CS6:
		return 6;
	case CS7:
		return 7;
	default:
		return 8;
	}
}

unsigned char tty_get_frame_size(unsigned int cflag)
{
	unsigned char bits = 2 + tty_get_char_size(cflag);
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (cflag & ADDRB)
		bits++;
	return bits;
}

namespace {

void unset_locked_termios(struct tty_struct *tty, const struct kernel_termios *old)
{
	struct kernel_termios *termios = &tty->termios;
	const struct kernel_termios *locked = &tty->termios_locked;
	auto keep = [](u32 &now, u32 was, u32 lock) { now = (now & ~lock) | (was & lock); };
	keep(termios->c_iflag, old->c_iflag, locked->c_iflag);
	keep(termios->c_oflag, old->c_oflag, locked->c_oflag);
	keep(termios->c_cflag, old->c_cflag, locked->c_cflag);
	keep(termios->c_lflag, old->c_lflag, locked->c_lflag);
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (int i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;
constexpr size_t TERMIO_SIZE = 18, TERMIOS_OLD_SIZE = 36;

// The 18-byte termio layout.
struct termio {
	unsigned short c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line;
	unsigned char c_cc[8];
};
static_assert(sizeof(struct termio) == TERMIO_SIZE);

int user_termio_to_kernel_termios(struct kernel_termios *termios, const void __user *arg)
{
	struct termio v;
	if (copy_from_user(&v, arg, sizeof(v)))
		return -EFAULT;
	termios->c_iflag = (0xffff0000 & termios->c_iflag) | v.c_iflag;
	termios->c_oflag = (0xffff0000 & termios->c_oflag) | v.c_oflag;
	termios->c_cflag = (0xffff0000 & termios->c_cflag) | v.c_cflag;
	termios->c_lflag = (0xffff0000 & termios->c_lflag) | v.c_lflag;
	termios->c_line = v.c_line;
	memcpy(termios->c_cc, v.c_cc, sizeof(v.c_cc));
	return 0;
}

int kernel_termios_to_user_termio(void __user *arg, const struct kernel_termios *termios)
{
	struct termio v;
	memset(&v, 0, sizeof(v));
	v.c_iflag = termios->c_iflag;
	v.c_oflag = termios->c_oflag;
	v.c_cflag = termios->c_cflag;
	v.c_lflag = termios->c_lflag;
	v.c_line = termios->c_line;
	memcpy(v.c_cc, termios->c_cc, sizeof(v.c_cc));
	return copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

int set_termios(struct tty_struct *tty, void __user *arg, int opt)
{
	struct kernel_termios tmp_termios;
	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	down_read(&tty->termios_rwsem);
	tmp_termios = tty->termios;
	up_read(&tty->termios_rwsem);

	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp_termios, arg))
			return -EFAULT;
	} else if (opt & TERMIOS_OLD) {
		if (copy_from_user(&tmp_termios, arg, TERMIOS_OLD_SIZE))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp_termios, arg, sizeof(tmp_termios)))
			return -EFAULT;
	}
	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	if (opt & (TERMIOS_FLUSH | TERMIOS_WAIT)) {
	retry_write_wait:
		struct wait_entry wait;
		init_wait_entry(&wait, 0);
		wait.func = woken_wake_function;
		add_wait_queue(&tty->write_wait, &wait);
		while (tty_chars_in_buffer(tty) && !signal_pending(current))
			wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		remove_wait_queue(&tty->write_wait, &wait);
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			goto retry_write_wait;
		if (tty_chars_in_buffer(tty)) {
			mutex_unlock(&tty->atomic_write_lock);
			goto retry_write_wait;
		}
		if (opt & TERMIOS_FLUSH) {
			struct tty_ldisc *ld = tty_ldisc_ref(tty);
			if (ld) {
				if (ld->ops->flush_buffer)
					ld->ops->flush_buffer(tty);
				tty_ldisc_deref(ld);
			}
		}
		if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
			tty->ops->wait_until_sent(tty, 0);
			if (signal_pending(current)) {
				mutex_unlock(&tty->atomic_write_lock);
				return -ERESTARTSYS;
			}
		}
		tty_set_termios(tty, &tmp_termios);
		mutex_unlock(&tty->atomic_write_lock);
	} else {
		tty_set_termios(tty, &tmp_termios);
	}
	return 0;
}

int get_termios(struct tty_struct *tty, void __user *arg, size_t size)
{
	struct kernel_termios copy;
	down_read(&tty->termios_rwsem);
	copy = tty->termios;
	up_read(&tty->termios_rwsem);
	return copy_to_user(arg, &copy, size) ? -EFAULT : 0;
}

int tty_change_softcar(struct tty_struct *tty, bool enable)
{
	int ret = 0;
	struct kernel_termios old;
	u32 bit = enable ? CLOCAL : 0;
	down_write(&tty->termios_rwsem);
	old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios.c_cflag |= bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	if (C_CLOCAL(tty) != enable)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

} // namespace

int tty_set_termios(struct tty_struct *tty, struct kernel_termios *new_termios)
{
	WARN_ON(tty_is_pty_master(tty));
	down_write(&tty->termios_rwsem);
	struct kernel_termios old_termios = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old_termios);
	// ADDRB belongs to the serial layer.
	tty->termios.c_cflag = (tty->termios.c_cflag & ~ADDRB) | (old_termios.c_cflag & ADDRB);
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = tty_is_pty_master(tty) && tty->link ? tty->link : tty;
	void __user *p = reinterpret_cast<void __user *>(arg);
	int ret;

	switch (cmd) {
	case TCGETS:
		return get_termios(real_tty, p, TERMIOS_OLD_SIZE);
	case TCGETS2:
		return get_termios(real_tty, p, sizeof(struct kernel_termios));
	case TCSETSF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCSETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCGETA: {
		struct kernel_termios copy;
		down_read(&real_tty->termios_rwsem);
		copy = real_tty->termios;
		up_read(&real_tty->termios_rwsem);
		return kernel_termios_to_user_termio(p, &copy);
	}
	case TCSETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS: {
		struct kernel_termios copy;
		down_read(&real_tty->termios_rwsem);
		copy = real_tty->termios_locked;
		up_read(&real_tty->termios_rwsem);
		return copy_to_user(p, &copy, TERMIOS_OLD_SIZE) ? -EFAULT : 0;
	}
	case TIOCSLCKTRMIOS: {
		if (!capable(CAP_SYS_ADMIN) && !capable(CAP_CHECKPOINT_RESTORE))
			return -EPERM;
		struct kernel_termios copy;
		down_read(&real_tty->termios_rwsem);
		copy = real_tty->termios_locked;
		up_read(&real_tty->termios_rwsem);
		if (copy_from_user(&copy, p, TERMIOS_OLD_SIZE))
			return -EFAULT;
		down_write(&real_tty->termios_rwsem);
		real_tty->termios_locked = copy;
		up_write(&real_tty->termios_rwsem);
		return 0;
	}
	case TIOCGSOFTCAR: {
		down_read(&real_tty->termios_rwsem);
		int v = C_CLOCAL(real_tty) ? 1 : 0;
		up_read(&real_tty->termios_rwsem);
		return put_user(v, static_cast<int __user *>(p));
	}
	case TIOCSSOFTCAR: {
		int v;
		if (get_user(v, static_cast<int __user *>(p)))
			return -EFAULT;
		return tty_change_softcar(real_tty, v);
	}
	case TCGETX:
	case TCSETX:
	case TCSETXF:
	case TCSETXW:
		return -ENOTTY;
	default:
		ret = -ENOIOCTLCMD;
		break;
	}
	return ret;
}

int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;
	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int retval;
	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			spin_lock_irq(&tty->flow.lock);
			if (!tty->flow.tco_stopped) {
				tty->flow.tco_stopped = true;
				__stop_tty(tty);
			}
			spin_unlock_irq(&tty->flow.lock);
			break;
		case TCOON:
			spin_lock_irq(&tty->flow.lock);
			if (tty->flow.tco_stopped) {
				tty->flow.tco_stopped = false;
				__start_tty(tty);
			}
			spin_unlock_irq(&tty->flow.lock);
			break;
		case TCIOFF:
			if (STOP_CHAR(tty) != __DISABLED_CHAR)
				retval = tty_send_xchar(tty, STOP_CHAR(tty));
			break;
		case TCION:
			if (START_CHAR(tty) != __DISABLED_CHAR)
				retval = tty_send_xchar(tty, START_CHAR(tty));
			break;
		default:
			return -EINVAL;
		}
		return retval;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, cmd, arg);
	}
}
