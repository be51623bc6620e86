// The UART framework: terminal lines over chip drivers' ports.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/math.h>
#include <kavro/mutex.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rwsem.h>
#include <kavro/uaccess.h>
#include <kavro/sched.h>
#include <kavro/serial_core.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>

namespace {

DEFINE_MUTEX(port_mutex);

constexpr u32 RELEVANT_IFLAG = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;

// ---- The transmit ring ---------------------------------------------------------

unsigned int fifo_len(const struct tty_port *p) { return p->xmit_fifo.in - p->xmit_fifo.out; }
unsigned int fifo_avail(const struct tty_port *p)
{
	return p->xmit_buf ? UART_XMIT_SIZE - fifo_len(p) : 0;
}

unsigned int fifo_put(struct tty_port *p, const u8 *buf, unsigned int count)
{
	unsigned int n = min(count, fifo_avail(p));
	for (unsigned int i = 0; i < n; i++)
		p->xmit_fifo.data[(p->xmit_fifo.in + i) & (UART_XMIT_SIZE - 1)] = buf[i];
	p->xmit_fifo.in += n;
	return n;
}

struct uart_port *uart_port_ref(struct uart_line_state *state)
{
	int v = atomic_read(&state->refcount);
	while (v > 0) {
		if (atomic_try_cmpxchg(&state->refcount, &v, v + 1))
			return state->uart_port;
	}
	return nullptr;
}

void uart_port_deref(struct uart_port *uport)
{
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up(&uport->state->remove_wait);
}

// Takes a reference and the port lock; none when the line has no port.
struct uart_port *uart_port_lock_ref(struct uart_line_state *state, unsigned long *flags)
{
	struct uart_port *uport = uart_port_ref(state);
	if (uport)
		uart_port_lock_irqsave(uport, flags);
	return uport;
}

void uart_port_unlock_deref(struct uart_port *uport, unsigned long flags)
{
	if (uport) {
		uart_port_unlock_irqrestore(uport, flags);
		uart_port_deref(uport);
	}
}

void __uart_start(struct uart_line_state *state)
{
	struct uart_port *port = state->uart_port;
	if (!port || port->flags & UPF_DEAD || uart_tx_stopped(port))
		return;
	port->ops->start_tx(port);
}

void uart_start(struct tty_struct *tty)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	unsigned long flags;
	struct uart_port *port = uart_port_lock_ref(state, &flags);
	__uart_start(state);
	uart_port_unlock_deref(port, flags);
}

void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	// In RS485 mode the driver owns RTS: the lines are only recorded.
	if (old != port->mctrl && !(port->rs485.flags & SER_RS485_ENABLED))
		port->ops->set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
}

void uart_port_dtr_rts(struct uart_port *uport, bool active)
{
	if (active)
		uart_update_mctrl(uport, TIOCM_DTR | TIOCM_RTS, 0);
	else
		uart_update_mctrl(uport, 0, TIOCM_DTR | TIOCM_RTS);
}

void uart_change_pm(struct uart_line_state *state, int pm_state)
{
	struct uart_port *port = state->uart_port;
	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, state->pm_state);
		state->pm_state = pm_state;
	}
}

void uart_change_line_settings(struct tty_struct *tty, struct uart_line_state *state,
			       const struct kernel_termios *old_termios)
{
	struct uart_port *uport = state->uart_port;
	if (!tty || uport->type == 0)
		return;
	struct kernel_termios *termios = &tty->termios;
	uport->ops->set_termios(uport, termios, old_termios);

	unsigned long flags;
	uart_port_lock_irqsave(uport, &flags);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UPSTAT_CTS_ENABLE;
	else
		uport->status &= ~UPSTAT_CTS_ENABLE;
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UPSTAT_DCD_ENABLE;
	else
		uport->status |= UPSTAT_DCD_ENABLE;
	bool old_hw_stopped = uport->hw_stopped;
	uport->hw_stopped = (uport->status & UPSTAT_CTS_ENABLE) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped != old_hw_stopped) {
		if (!old_hw_stopped)
			uport->ops->stop_tx(uport);
		else
			__uart_start(state);
	}
	uart_port_unlock_irqrestore(uport, flags);
}

int uart_alloc_xmit_buf(struct tty_port *port)
{
	auto *state = container_of(port, struct uart_line_state, port);
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	unsigned long flags;
	struct uart_port *uport = uart_port_lock_ref(state, &flags);
	if (!state->port.xmit_buf) {
		state->port.xmit_buf = reinterpret_cast<u8 *>(page);
		state->port.xmit_fifo.in = state->port.xmit_fifo.out = 0;
		state->port.xmit_fifo.mask = UART_XMIT_SIZE - 1;
		state->port.xmit_fifo.data = state->port.xmit_buf;
		page = 0;
	}
	uart_port_unlock_deref(uport, flags);
	if (page)
		free_page(page);
	return 0;
}

void uart_free_xmit_buf(struct tty_port *port)
{
	auto *state = container_of(port, struct uart_line_state, port);
	unsigned long flags;
	struct uart_port *uport = uart_port_lock_ref(state, &flags);
	u8 *xmit_buf = port->xmit_buf;
	port->xmit_buf = nullptr;
	port->xmit_fifo.in = port->xmit_fifo.out = 0;
	port->xmit_fifo.data = nullptr;
	uart_port_unlock_deref(uport, flags);
	free_page(reinterpret_cast<unsigned long>(xmit_buf));
}

int uart_port_startup(struct tty_struct *tty, struct uart_line_state *state, bool init_hw)
{
	struct uart_port *uport = state->uart_port;
	if (uport->type == 0)
		return 1;
	uart_change_pm(state, UART_PM_STATE_ON);
	int retval = uart_alloc_xmit_buf(&state->port);
	if (retval)
		return retval;
	retval = uport->ops->startup(uport);
	if (retval == 0) {
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = uport->cons->cflag;
			tty->termios.c_ispeed = uport->cons->ispeed;
			tty->termios.c_ospeed = uport->cons->ospeed;
			uport->cons->cflag = 0;
			uport->cons->ispeed = 0;
			uport->cons->ospeed = 0;
		}
		uart_change_line_settings(tty, state, nullptr);
		if (init_hw && C_BAUD(tty))
			uart_port_dtr_rts(uport, true);
	}
	// A privileged opener may still reconfigure a port that failed to start.
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

int uart_startup(struct tty_struct *tty, struct uart_line_state *state, bool init_hw)
{
	if (tty_port_initialized(&state->port))
		return state->uart_port ? 0 : -EIO;
	int retval = uart_port_startup(tty, state, init_hw);
	if (retval)
		set_bit(TTY_IO_ERROR, &tty->flags);
	return retval;
}

void uart_port_shutdown(struct tty_port *port)
{
	auto *state = container_of(port, struct uart_line_state, port);
	struct uart_port *uport = state->uart_port;
	if (!uport) {
		pr_warn("detached port still initialized!\n");
		return;
	}
	unsigned long flags;
	uart_port_lock_irqsave(uport, &flags);
	if (uport->ops->stop_rx)
		uport->ops->stop_rx(uport);
	uart_port_unlock_irqrestore(uport, flags);
	wake_up_interruptible(&port->delta_msr_wait);
	uport->ops->shutdown(uport);
	synchronize_irq(uport->irq);
	uart_free_xmit_buf(port);
	uart_change_pm(state, UART_PM_STATE_OFF);
}

void uart_shutdown(struct tty_struct *tty, struct uart_line_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);
		if (uport && uart_console(uport) && tty) {
			uport->cons->cflag = tty->termios.c_cflag;
			uport->cons->ispeed = tty->termios.c_ispeed;
			uport->cons->ospeed = tty->termios.c_ospeed;
		}
		if (uport && (!tty || C_HUPCL(tty)))
			uart_port_dtr_rts(uport, false);
		uart_port_shutdown(port);
	}
	uart_free_xmit_buf(port);
}

// ---- Terminal operations ----------------------------------------------------------

int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	auto *drv = static_cast<struct uart_driver_desc *>(driver->driver_state);
	struct uart_line_state *state = drv->state + tty->index;
	tty->driver_data = state;
	return tty_standard_install(driver, tty);
}

int uart_open(struct tty_struct *tty, struct file *filp)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	int retval = tty_port_open(&state->port, tty, filp);
	return retval > 0 ? 0 : retval;
}

int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	auto *state = container_of(port, struct uart_line_state, port);
	struct uart_port *uport = state->uart_port;
	if (!uport || uport->flags & UPF_DEAD)
		return -ENXIO;
	int ret = uart_startup(tty, state, false);
	if (ret > 0)
		tty_port_set_active(port, true);
	return ret;
}

void uart_close(struct tty_struct *tty, struct file *filp)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	if (!state) {
		auto *drv = static_cast<struct uart_driver_desc *>(tty->driver->driver_state);
		struct tty_port *port = &drv->state[tty->index].port;
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		--port->count;
		spin_unlock_irqrestore(&port->lock, flags);
		return;
	}
	tty_port_close(tty->port, tty, filp);
}

ssize_t uart_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	if (WARN_ON(!state))
		return -46; // no line state: level 3 halted
	if (!state->port.xmit_buf)
		return 0;
	unsigned long flags;
	struct uart_port *port = uart_port_lock_ref(state, &flags);
	ssize_t ret = 0;
	if (port) {
		ret = fifo_put(&state->port, buf, count);
		__uart_start(state);
	}
	uart_port_unlock_deref(port, flags);
	return ret;
}

int uart_put_char(struct tty_struct *tty, u8 c)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	unsigned long flags;
	struct uart_port *port = uart_port_lock_ref(state, &flags);
	int ret = 0;
	if (port && state->port.xmit_buf)
		ret = fifo_put(&state->port, &c, 1);
	uart_port_unlock_deref(port, flags);
	return ret;
}

void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

unsigned int uart_write_room(struct tty_struct *tty)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	unsigned long flags;
	struct uart_port *port = uart_port_lock_ref(state, &flags);
	unsigned int ret = fifo_avail(&state->port);
	uart_port_unlock_deref(port, flags);
	return ret;
}

unsigned int uart_chars_in_buffer(struct tty_struct *tty)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	unsigned long flags;
	struct uart_port *port = uart_port_lock_ref(state, &flags);
	unsigned int ret = fifo_len(&state->port);
	uart_port_unlock_deref(port, flags);
	return ret;
}

void uart_flush_buffer(struct tty_struct *tty)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	if (WARN_ON(!state))
		return;
	unsigned long flags;
	struct uart_port *port = uart_port_lock_ref(state, &flags);
	if (!port)
		return;
	state->port.xmit_fifo.in = state->port.xmit_fifo.out = 0;
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	uart_port_unlock_deref(port, flags);
	tty_port_tty_wakeup(&state->port);
}

void uart_stop(struct tty_struct *tty)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	unsigned long flags;
	struct uart_port *port = uart_port_lock_ref(state, &flags);
	if (port)
		port->ops->stop_tx(port);
	uart_port_unlock_deref(port, flags);
}

void uart_set_termios(struct tty_struct *tty, const struct kernel_termios *old_termios)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	mutex_lock(&state->port.mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		goto out;
	{
		unsigned int cflag = tty->termios.c_cflag;
		if (old_termios && cflag == old_termios->c_cflag && tty->termios.c_ospeed == old_termios->c_ospeed &&
		    tty->termios.c_ispeed == old_termios->c_ispeed &&
		    ((tty->termios.c_iflag ^ old_termios->c_iflag) & RELEVANT_IFLAG) == 0)
			goto out;
		uart_change_line_settings(tty, state, old_termios);
		cflag = tty->termios.c_cflag;
		if (old_termios && (old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
			uart_port_dtr_rts(uport, false);
		} else if (old_termios && !(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
			unsigned int mask = TIOCM_DTR;
			if (!(cflag & CRTSCTS) || !tty_throttled(tty))
				mask |= TIOCM_RTS;
			uart_update_mctrl(uport, mask, 0);
		}
	}
out:
	mutex_unlock(&state->port.mutex);
}

void uart_hangup(struct tty_struct *tty)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	struct tty_port *port = &state->port;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	WARN(!uport, "hangup of detached port!\n");
	if (tty_port_active(port)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		tty_port_set_active(port, false);
		tty_port_tty_set(port, nullptr);
		if (uport && !uart_console(uport))
			uart_change_pm(state, UART_PM_STATE_OFF);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	struct uart_port *port = uart_port_ref(state);
	if (!port)
		return;
	if (port->type == 0 || port->fifosize == 0) {
		uart_port_deref(port);
		return;
	}
	unsigned long char_time = max(nsecs_to_jiffies(port->frame_time / 5), 1UL);
	if (timeout && static_cast<unsigned long>(timeout) < char_time)
		char_time = timeout;
	unsigned long expire = jiffies + timeout;
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (signal_pending(current))
			break;
		if (timeout && time_after(jiffies, expire))
			break;
	}
	uart_port_deref(port);
}

int uart_tiocmget(struct tty_struct *tty)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	struct tty_port *port = &state->port;
	int result = -EIO;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && !tty_io_error(tty)) {
		unsigned long flags;
		uart_port_lock_irqsave(uport, &flags);
		result = uport->mctrl | uport->ops->get_mctrl(uport);
		uart_port_unlock_irqrestore(uport, flags);
	}
	mutex_unlock(&port->mutex);
	return result;
}

int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	struct tty_port *port = &state->port;
	int ret = -EIO;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && !tty_io_error(tty)) {
		uart_update_mctrl(uport, set, clear);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	struct tty_port *port = &state->port;
	int ret = -EIO;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport) {
		if (uport->type && uport->ops->break_ctl)
			uport->ops->break_ctl(uport, break_state);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

bool uart_carrier_raised(struct tty_port *port)
{
	auto *state = container_of(port, struct uart_line_state, port);
	struct uart_port *uport = uart_port_ref(state);
	if (WARN_ON(!uport))
		return true;
	unsigned long flags;
	uart_port_lock_irqsave(uport, &flags);
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	unsigned int mctrl = uport->ops->get_mctrl(uport);
	uart_port_unlock_irqrestore(uport, flags);
	uart_port_deref(uport);
	return mctrl & TIOCM_CAR;
}

void uart_dtr_rts(struct tty_port *port, bool active)
{
	auto *state = container_of(port, struct uart_line_state, port);
	struct uart_port *uport = uart_port_ref(state);
	if (!uport)
		return;
	uart_port_dtr_rts(uport, active);
	uart_port_deref(uport);
}

// ---- Line status and RS485 ----

// Whether the port still has output to send: queued and not held back.
bool uart_tx_busy(struct uart_port *uport)
{
	return uart_circ_chars_pending(uport) && !uart_tx_stopped(uport);
}

int uart_get_lsr_info(struct uart_port *uport, unsigned int __user *value)
{
	unsigned int result = uport->ops->tx_empty(uport);
	// A pending x-char or queued output not held back means the
	// transmitter is not really empty yet.
	if (uport->x_char || uart_tx_busy(uport))
		result &= ~TIOCSER_TEMT;
	return put_user(result, value);
}

int uart_check_rs485_flags(struct uart_port *port, const struct serial_rs485 *rs485)
{
	const u32 flags = rs485->flags;
	if ((flags & ~port->rs485_supported.flags) & ~SER_RS485_LEGACY_FLAGS)
		return -EINVAL;
	if (!(flags & SER_RS485_ADDRB)) {
		if (flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST) || rs485->addr_recv || rs485->addr_dest)
			return -EINVAL;
	} else {
		if (!(flags & SER_RS485_ADDR_RECV) && rs485->addr_recv)
			return -EINVAL;
		if (!(flags & SER_RS485_ADDR_DEST) && rs485->addr_dest)
			return -EINVAL;
	}
	return 0;
}

int uart_get_rs485_config(struct uart_port *port, struct serial_rs485 __user *rs485)
{
	unsigned long flags;
	struct serial_rs485 aux;
	uart_port_lock_irqsave(port, &flags);
	aux = port->rs485;
	uart_port_unlock_irqrestore(port, flags);
	return copy_to_user(rs485, &aux, sizeof(aux)) ? -EFAULT : 0;
}

int uart_set_rs485_config(struct tty_struct *tty, struct uart_port *port, struct serial_rs485 __user *rs485_user)
{
	if (!(port->rs485_supported.flags & SER_RS485_ENABLED) || !port->rs485_config)
		return -ENOTTY;
	struct serial_rs485 rs485;
	if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
		return -EFAULT;
	int ret = uart_check_rs485_flags(port, &rs485);
	if (ret)
		return ret;
	uart_sanitize_serial_rs485(port, &rs485);
	// The termination and receive-during-transmit outputs: this system
	// has no GPIO lines for them, so there is nothing to drive.
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	ret = port->rs485_config(port, &tty->termios, &rs485);
	if (!ret) {
		port->rs485 = rs485;
		if (!(rs485.flags & SER_RS485_ENABLED))
			port->ops->set_mctrl(port, port->mctrl);
	}
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		return ret;
	if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
		return -EFAULT;
	return 0;
}

} // namespace

void uart_sanitize_serial_rs485_delays(struct uart_port *port, struct serial_rs485 *rs485)
{
	static DEFINE_RATELIMIT_STATE(before_unsupported, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(before_clamped, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(after_unsupported, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(after_clamped, 5 * HZ, 10);
	if (!port->rs485_supported.delay_rts_before_send) {
		if (rs485->delay_rts_before_send && __ratelimit(&before_unsupported))
			pr_warn("%s (%u): RTS delay before sending not supported\n", port->name, port->line);
		rs485->delay_rts_before_send = 0;
	} else if (rs485->delay_rts_before_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_before_send = RS485_MAX_RTS_DELAY;
		if (__ratelimit(&before_clamped))
			pr_warn("%s (%u): RTS delay before sending clamped to %u ms\n", port->name, port->line,
				rs485->delay_rts_before_send);
	}
	if (!port->rs485_supported.delay_rts_after_send) {
		if (rs485->delay_rts_after_send && __ratelimit(&after_unsupported))
			pr_warn("%s (%u): RTS delay after sending not supported\n", port->name, port->line);
		rs485->delay_rts_after_send = 0;
	} else if (rs485->delay_rts_after_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_after_send = RS485_MAX_RTS_DELAY;
		if (__ratelimit(&after_clamped))
			pr_warn("%s (%u): RTS delay after sending clamped to %u ms\n", port->name, port->line,
				rs485->delay_rts_after_send);
	}
}

void uart_sanitize_serial_rs485(struct uart_port *port, struct serial_rs485 *rs485)
{
	static DEFINE_RATELIMIT_STATE(rts_on_send, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(rts_after_send, 5 * HZ, 10);
	const u32 supported = port->rs485_supported.flags;
	if (!(rs485->flags & SER_RS485_ENABLED)) {
		memset(rs485, 0, sizeof(*rs485));
		return;
	}
	if (rs485->flags & SER_RS485_MODE_RS422) {
		rs485->flags &= SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS | SER_RS485_MODE_RS422;
		return;
	}
	rs485->flags &= supported;
	// Exactly one of the two RTS levels must be chosen.
	if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
		if (supported & SER_RS485_RTS_ON_SEND) {
			rs485->flags |= SER_RS485_RTS_ON_SEND;
			rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
			if (__ratelimit(&rts_on_send))
				pr_warn("%s (%u): invalid RTS setting, using RTS_ON_SEND instead\n", port->name,
					port->line);
		} else {
			rs485->flags |= SER_RS485_RTS_AFTER_SEND;
			rs485->flags &= ~SER_RS485_RTS_ON_SEND;
			if (__ratelimit(&rts_after_send))
				pr_warn("%s (%u): invalid RTS setting, using RTS_AFTER_SEND instead\n", port->name,
					port->line);
		}
	}
	uart_sanitize_serial_rs485_delays(port, rs485);
	memset(rs485->padding0, 0, sizeof(rs485->padding0));
	memset(rs485->padding, 0, sizeof(rs485->padding));
}

int uart_rs485_config(struct uart_port *port)
{
	struct serial_rs485 *rs485 = &port->rs485;
	if (!(rs485->flags & SER_RS485_ENABLED) || !port->rs485_config)
		return 0;
	uart_sanitize_serial_rs485(port, rs485);
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	const int ret = port->rs485_config(port, nullptr, rs485);
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		memset(rs485, 0, sizeof(*rs485)); // the port runs without RS485
	return ret;
}

int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
	struct tty_port *port = &state->port;
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	if (tty_io_error(tty))
		return -EIO;
	// The settings semaphore first, so that no terminal-settings change
	// runs while the RS485 settings change.
	if (cmd == TIOCSRS485)
		down_write(&tty->termios_rwsem);
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	int ret;
	if (!uport || tty_io_error(tty)) {
		ret = -EIO;
	} else {
		switch (cmd) {
		case TIOCSERGETLSR:
			ret = uart_get_lsr_info(uport, static_cast<unsigned int __user *>(uarg));
			break;
		case TIOCGRS485:
			ret = uart_get_rs485_config(uport, static_cast<struct serial_rs485 __user *>(uarg));
			break;
		case TIOCSRS485:
			ret = uart_set_rs485_config(tty, uport, static_cast<struct serial_rs485 __user *>(uarg));
			break;
		default:
			ret = uport->ops->ioctl ? uport->ops->ioctl(uport, cmd, arg) : -ENOIOCTLCMD;
			break;
		}
	}
	mutex_unlock(&port->mutex);
	if (cmd == TIOCSRS485)
		up_write(&tty->termios_rwsem);
	return ret;
}

namespace {

const struct tty_operations uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.wait_until_sent = uart_wait_until_sent,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
};

const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_port_shutdown,
	.activate = uart_port_activate,
};

void uart_report_port(struct uart_driver_desc *drv, struct uart_port *port)
{
	char address[64];
	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, 0);
		break;
	default:
		if (port->iotype <= 7)
			snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->mapbase));
		else
			strscpy(address, "*unknown*", sizeof(address));
		break;
	}
	const char *type = port->ops->type ? port->ops->type(port) : nullptr;
	const char *parent = port->parent_name ? port->parent_name : "";
	const char *sep = port->parent_name ? ": " : "";
	pr_info("%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n", parent, sep, port->name, address, port->irq,
		port->uartclk / 16, type ? type : "unknown");
	if (port->flags & UPF_MAGIC_MULTIPLIER)
		pr_info("%s%s%s extra baud rates supported: %u, %u", parent, sep, port->name, port->uartclk / 8,
			port->uartclk / 4);
}

} // namespace

unsigned int uart_circ_chars_pending(struct uart_port *port) { return fifo_len(&port->state->port); }

bool uart_fifo_get(struct uart_port *port, unsigned char *ch)
{
	struct tty_port *p = &port->state->port;
	if (!p->xmit_buf || fifo_len(p) == 0)
		return false;
	*ch = p->xmit_fifo.data[p->xmit_fifo.out & (UART_XMIT_SIZE - 1)];
	p->xmit_fifo.out++;
	return true;
}

void uart_write_wakeup(struct uart_port *port)
{
	BUG_ON(!port->state);
	tty_port_tty_wakeup(&port->state->port);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	u64 frame_time = static_cast<u64>(tty_get_frame_size(cflag)) * 1000000000ULL;
	port->frame_time = static_cast<unsigned int>(DIV_ROUND_UP_ULL(frame_time, baud));
}

unsigned int uart_get_baud_rate(struct uart_port *port, struct kernel_termios *termios,
				const struct kernel_termios *old, unsigned int min, unsigned int max)
{
	unsigned int altbaud;
	bool hung_up = false;
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}
	for (int try_ = 0; try_ < 2; try_++) {
		unsigned int baud = tty_termios_baud_rate(termios);
		if (try_ == 0 && baud == 38400)
			baud = altbaud;
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag)
{
	struct tty_port *tport = &port->state->port;
	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, ch, flag) == 0)
			++port->icount.buf_overrun;
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

void uart_handle_dcd_change(struct uart_port *port, bool active)
{
	struct tty_port *tport = &port->state->port;
	port->icount.dcd++;
	if (port->status & UPSTAT_DCD_ENABLE) {
		if (active)
			wake_up_interruptible(&tport->open_wait);
		else if (tport->tty)
			tty_hangup(tport->tty);
	}
}

void uart_handle_cts_change(struct uart_port *port, bool active)
{
	port->icount.cts++;
	if ((port->status & UPSTAT_CTS_ENABLE) == 0)
		return;
	if (port->hw_stopped) {
		if (active) {
			port->hw_stopped = false;
			port->ops->start_tx(port);
			uart_write_wakeup(port);
		}
	} else if (!active) {
		port->hw_stopped = true;
		port->ops->stop_tx(port);
	}
}

int uart_register_driver(struct uart_driver_desc *drv)
{
	BUG_ON(drv->state);
	drv->state = static_cast<struct uart_line_state *>(kzalloc(sizeof(struct uart_line_state) * drv->nr, GFP_KERNEL));
	if (!drv->state)
		return -ENOMEM;
	struct tty_driver *normal = tty_alloc_driver(drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		kfree(drv->state);
		drv->state = nullptr;
		return PTR_ERR(normal);
	}
	drv->tty_driver = normal;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);
	for (int i = 0; i < drv->nr; i++) {
		struct uart_line_state *state = drv->state + i;
		tty_port_init(&state->port);
		state->port.ops = &uart_port_ops;
	}
	// A failed registration is the caller's error to see.
	int retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	tty_driver_kref_put(normal);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
	return retval;
}

void uart_unregister_driver(struct uart_driver_desc *drv)
{
	struct tty_driver *p = drv->tty_driver;
	tty_unregister_driver(p);
	tty_driver_kref_put(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

int uart_add_one_port(struct uart_driver_desc *drv, struct uart_port *uport)
{
	mutex_lock(&port_mutex);
	uport->flags |= UPF_DEAD;
	int ret = 0;
	if (uport->line >= static_cast<unsigned int>(drv->nr)) {
		mutex_unlock(&port_mutex);
		return -EINVAL;
	}
	struct uart_line_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	mutex_lock(&port->mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}
	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;
	if (!uart_console(uport) || !(uport->cons->flags & CON_ENABLED))
		spin_lock_init(&uport->lock);
	state->pm_state = UART_PM_STATE_UNDEFINED;
	uport->cons = drv->cons;
	uport->minor = drv->tty_driver->minor_start + uport->line;
	snprintf(uport->name, sizeof(uport->name), "%s%u", drv->dev_name, drv->tty_driver->name_base + uport->line);
	tty_port_link_device(port, drv->tty_driver, uport->line);

	// Configure the port.
	if (uport->iobase || uport->mapbase || uport->membase) {
		int flags = (uport->flags & UPF_AUTO_IRQ) ? UART_CONFIG_IRQ : 0;
		if (uport->flags & UPF_BOOT_AUTOCONF) {
			if (!(uport->flags & UPF_FIXED_TYPE)) {
				uport->type = 0;
				flags |= UART_CONFIG_TYPE;
			}
			uport->ops->config_port(uport, flags);
		}
		if (uport->type != 0) {
			uart_report_port(drv, uport);
			uart_change_pm(state, UART_PM_STATE_ON);
			unsigned long lflags;
			uart_port_lock_irqsave(uport, &lflags);
			uport->mctrl &= TIOCM_DTR;
			if (!(uport->rs485.flags & SER_RS485_ENABLED))
				uport->ops->set_mctrl(uport, uport->mctrl);
			uart_port_unlock_irqrestore(uport, lflags);
			uart_rs485_config(uport);
			if (uport->cons && !(uport->cons->flags & CON_ENABLED))
				register_console(uport->cons);
			if (!uart_console(uport))
				uart_change_pm(state, UART_PM_STATE_OFF);
		}
	}
	port->console = uart_console(uport);
	uport->flags &= ~UPF_DEAD;
	{
		struct device *tty_dev = tty_register_device(drv->tty_driver, uport->line, uport->dev);
		if (IS_ERR(tty_dev)) {
			uport->flags |= UPF_DEAD;
			pr_err("Cannot register tty device on line %u\n", uport->line);
		}
	}
out:
	mutex_unlock(&port->mutex);
	mutex_unlock(&port_mutex);
	return ret;
}

void uart_remove_one_port(struct uart_driver_desc *drv, struct uart_port *uport)
{
	struct uart_line_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	mutex_lock(&port_mutex);
	uport->flags |= UPF_DEAD;
	if (state->uart_port != uport) {
		mutex_unlock(&port_mutex);
		return;
	}
	tty_unregister_device(drv->tty_driver, uport->line);
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	if (uart_console(uport))
		unregister_console(uport->cons);
	if (uport->type && uport->ops->release_port)
		uport->ops->release_port(uport);
	uport->type = 0;
	mutex_lock(&port->mutex);
	WARN_ON(atomic_dec_return(&state->refcount) < 0);
	mutex_unlock(&port->mutex);
	wait_event(state->remove_wait, !atomic_read(&state->refcount));
	state->uart_port = nullptr;
	mutex_unlock(&port_mutex);
}

bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return false;
	switch (port1->iotype) {
	case UPIO_PORT:
	case UPIO_HUB6:
		return port1->iobase == port2->iobase;
	default:
		if (port1->iotype <= 7)
			return port1->mapbase == port2->mapbase;
		return false;
	}
}

// ---- Console helpers ------------------------------------------------------------

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	auto *p = static_cast<struct uart_driver_desc *>(co->data);
	*index = co->index;
	return p->tty_driver;
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;
	*baud = simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	static const struct kernel_termios dummy = {};
	struct kernel_termios termios = {};
	if (!(uart_console(port) && (port->cons->flags & CON_ENABLED)))
		spin_lock_init(&port->lock);
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, baud, baud);
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	if (co) {
		co->cflag = termios.c_cflag;
		co->ispeed = termios.c_ispeed;
		co->ospeed = termios.c_ospeed;
	}
	return 0;
}
