// The 8250/16550 family: the port table with the four legacy PC ports,
// register access, type detection, interrupt-driven receive and transmit,
// shared interrupt chains and the universal console "ttyS".
#define MODULE_PARAM_PREFIX "8250."
#include <kavro/bug.h>
#include <kavro/console.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/list.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/serial_8250.h>
#include <kavro/serial_core.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/timer.h>
#include <x86/io.h>

namespace {

// Registers.
constexpr int UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2,
	      UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7;
constexpr unsigned int UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08;
constexpr unsigned int UART_IIR_NO_INT = 0x01, UART_IIR_ID = 0x0e;
constexpr unsigned int UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
		       UART_FCR_R_TRIG_10 = 0x80;
constexpr unsigned int UART_LCR_DLAB = 0x80, UART_LCR_SBC = 0x40, UART_LCR_SPAR = 0x20, UART_LCR_EPAR = 0x10,
		       UART_LCR_PARITY = 0x08, UART_LCR_STOP = 0x04, UART_LCR_WLEN8 = 0x03;
constexpr unsigned int UART_MCR_LOOP = 0x10, UART_MCR_OUT2 = 0x08, UART_MCR_OUT1 = 0x04, UART_MCR_RTS = 0x02,
		       UART_MCR_DTR = 0x01;
constexpr unsigned int UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
		       UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_BRK_ERROR_BITS = 0x1e;
constexpr unsigned int UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
		       UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
		       UART_MSR_ANY_DELTA = 0x0f;
// Port types.
constexpr unsigned int PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3, PORT_16550A = 4;

struct port_type_info {
	const char *name;
	unsigned int fifo_size;
	unsigned int tx_loadsz;
	unsigned int fcr;
};
const struct port_type_info uart_config[] = {
	{"unknown", 1, 1, 0},
	{"8250", 1, 1, 0},
	{"16450", 1, 1, 0},
	{"16550", 1, 1, 0},
	{"16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10},
};

constexpr unsigned int UART_NR = 16;
constexpr unsigned int BASE_BAUD = 115200;
constexpr unsigned int SERIAL8250_POLL_LIMIT = 256;
constexpr unsigned int PASS_LIMIT = 512;

unsigned int nr_uarts = UART_NR;
unsigned int share_irqs = 1;
unsigned int skip_txen_test;

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer; // serves a port without a usable interrupt
	bool polled;
	struct list_head list; // ports sharing one interrupt
	unsigned int tx_loadsz;
	unsigned char ier, lcr, mcr, fcr;
	unsigned char lsr_saved_flags;
	unsigned char msr_saved_flags;
	unsigned char scratch_marker;
};

struct uart_8250_port port_table[UART_NR];

struct old_serial_port {
	unsigned long port;
	unsigned int irq;
	u64 flags;
};
const struct old_serial_port legacy_port_table[] = {
	{0x3f8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST},
	{0x2f8, 3, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST},
	{0x3e8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST},
	{0x2e8, 3, UPF_BOOT_AUTOCONF},
};

inline struct uart_8250_port *up_to_u8250p(struct uart_port *up) { return container_of(up, struct uart_8250_port, port); }

unsigned int io_serial_in(struct uart_port *p, int offset) { return inb(p->iobase + (offset << p->regshift)); }
void io_serial_out(struct uart_port *p, int offset, int value) { outb(value, p->iobase + (offset << p->regshift)); }
inline unsigned int serial_in(struct uart_8250_port *up, int offset) { return up->port.serial_in(&up->port, offset); }
inline void serial_out(struct uart_8250_port *up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

unsigned int serial_dl_read(struct uart_8250_port *up)
{
	unsigned int lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned int dl = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
	serial_out(up, UART_LCR, lcr);
	return dl;
}

void serial_dl_write(struct uart_8250_port *up, unsigned int quot)
{
	serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_out(up, UART_DLL, quot & 0xff);
	serial_out(up, UART_DLM, quot >> 8 & 0xff);
	serial_out(up, UART_LCR, up->lcr);
}

void serial8250_clear_fifos(struct uart_8250_port *p)
{
	serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(p, UART_FCR, 0);
}

// Polls LSR (at most 10000 times, 1 us apart) until all of bits are set.
void wait_for_xmitr(struct uart_8250_port *up, unsigned int bits)
{
	for (unsigned int tmout = 10000; tmout; tmout--) {
		unsigned int status = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
		if ((status & bits) == bits)
			return;
		udelay(1);
	}
}

// ---- Type detection ----------------------------------------------------------------

void autoconfig(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	if (!port->iobase)
		return;
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	up->port.type = PORT_UNKNOWN;

	// Is there a UART at all? IER must keep what is written to it.
	unsigned int scratch = serial_in(up, UART_IER);
	serial_out(up, UART_IER, 0);
	unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
	serial_out(up, UART_IER, 0x0f);
	unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
	serial_out(up, UART_IER, scratch);
	if (scratch2 != 0 || scratch3 != 0x0f)
		goto out;

	{
		unsigned int save_mcr = serial_in(up, UART_MCR);
		unsigned int save_lcr = serial_in(up, UART_LCR);
		if (!(port->flags & UPF_SKIP_TEST)) {
			serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
			unsigned int status1 = serial_in(up, UART_MSR) & 0xf0;
			serial_out(up, UART_MCR, save_mcr);
			if (status1 != 0x90)
				goto out;
		}
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		unsigned int iir = serial_in(up, UART_IIR) >> 6;
		switch (iir) {
		case 0: {
			// No FIFO: a scratch register tells a 16450 from an 8250.
			serial_out(up, UART_SCR, 0xa5);
			bool has_scr = serial_in(up, UART_SCR) == 0xa5;
			serial_out(up, UART_SCR, 0x5a);
			has_scr = has_scr && serial_in(up, UART_SCR) == 0x5a;
			port->type = has_scr ? PORT_16450 : PORT_8250;
			break;
		}
		case 1:
			port->type = PORT_UNKNOWN;
			break;
		case 2:
			port->type = PORT_16550;
			break;
		case 3:
			port->type = PORT_16550A;
			break;
		}
		serial_out(up, UART_LCR, save_lcr);
		port->fifosize = uart_config[port->type].fifo_size;
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
		if (port->type == PORT_UNKNOWN)
			goto out;
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		serial_out(up, UART_IER, 0);
	}
out:
	uart_port_unlock_irqrestore(port, flags);
}

// ---- Receive and transmit ------------------------------------------------------------

void serial8250_read_char(struct uart_8250_port *up, unsigned int lsr)
{
	struct uart_port *port = &up->port;
	u8 ch = 0, flag = TTY_NORMAL;
	if (likely(lsr & UART_LSR_DR))
		ch = serial_in(up, UART_RX);
	port->icount.rx++;
	lsr |= up->lsr_saved_flags;
	up->lsr_saved_flags = 0;
	if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
		if (lsr & UART_LSR_BI) {
			lsr &= ~(UART_LSR_FE | UART_LSR_PE);
			port->icount.brk++;
		} else if (lsr & UART_LSR_PE) {
			port->icount.parity++;
		} else if (lsr & UART_LSR_FE) {
			port->icount.frame++;
		}
		if (lsr & UART_LSR_OE)
			port->icount.overrun++;
		lsr &= port->read_status_mask;
		if (lsr & UART_LSR_BI)
			flag = TTY_BREAK;
		else if (lsr & UART_LSR_PE)
			flag = TTY_PARITY;
		else if (lsr & UART_LSR_FE)
			flag = TTY_FRAME;
	}
	uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

unsigned int serial8250_rx_chars(struct uart_8250_port *up, unsigned int lsr)
{
	unsigned int max_count = SERIAL8250_POLL_LIMIT;
	do {
		serial8250_read_char(up, lsr);
		if (--max_count == 0)
			break;
		lsr = serial_in(up, UART_LSR);
	} while (lsr & (UART_LSR_DR | UART_LSR_BI));
	tty_flip_buffer_push(&up->port.state->port);
	return lsr;
}

void __stop_tx(struct uart_8250_port *up)
{
	if (up->ier & UART_IER_THRI) {
		up->ier &= ~UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
	}
}

void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (uart_tx_stopped(port) || !uart_circ_chars_pending(port)) {
		__stop_tx(up);
		return;
	}
	unsigned int count = up->tx_loadsz;
	unsigned char c;
	do {
		if (!uart_fifo_get(port, &c))
			break;
		serial_out(up, UART_TX, c);
		port->icount.tx++;
	} while (--count > 0);
	if (uart_circ_chars_pending(port) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	if (!uart_circ_chars_pending(port))
		__stop_tx(up);
}

unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);
	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

// Serves one port; true when it had an interrupt pending.
int serial8250_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir = serial_in(up, UART_IIR);
	if (iir & UART_IIR_NO_INT)
		return 0;
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	unsigned int status = serial_in(up, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI) && port->state)
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if ((status & UART_LSR_THRE) && (up->ier & UART_IER_THRI) && port->state)
		serial8250_tx_chars(up);
	uart_port_unlock_irqrestore(port, flags);
	return 1;
}

// ---- Port operations ---------------------------------------------------------------

unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	unsigned int lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
	uart_port_unlock_irqrestore(port, flags);
	return (lsr & (UART_LSR_THRE | UART_LSR_TEMT)) == (UART_LSR_THRE | UART_LSR_TEMT) ? TIOCM_LE : 0;
}

unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	unsigned int status = serial8250_modem_status(up_to_u8250p(port));
	unsigned int ret = 0;
	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	mcr |= up->mcr & UART_MCR_OUT2; // the PC routes the interrupt through OUT2
	up->mcr = mcr;
	serial_out(up, UART_MCR, mcr);
}

void serial8250_stop_tx(struct uart_port *port) { __stop_tx(up_to_u8250p(port)); }

void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		// Some UARTs raise THRE only on the edge: feed it now when empty.
		unsigned int lsr = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
		if (lsr & UART_LSR_TEMT)
			serial8250_tx_chars(up);
	}
}

void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
	port->read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	uart_port_unlock_irqrestore(port, flags);
}

// ---- Interrupt chains ------------------------------------------------------------

struct irq_chain_entry {
	struct list_head node;
	unsigned int irq;
	spinlock_word lock;
	struct list_head *head;
};
struct list_head irq_lists[32];
bool irq_lists_ready;
DEFINE_MUTEX(irq_chain_mutex);

int serial8250_interrupt(int irq, void *dev_id)
{
	auto *i = static_cast<struct irq_chain_entry *>(dev_id);
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;
	spin_lock(&i->lock);
	l = i->head;
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		if (up->port.handle_irq(&up->port)) {
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		if (l == i->head && pass_counter++ > static_cast<int>(PASS_LIMIT))
			break;
	} while (l != end);
	spin_unlock(&i->lock);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

void serial_do_unlink(struct irq_chain_entry *i, struct uart_8250_port *up)
{
	spin_lock_irq(&i->lock);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		BUG_ON(i->head != &up->list);
		i->head = nullptr;
	}
	spin_unlock_irq(&i->lock);
	if (i->head == nullptr) {
		list_del(&i->node);
		kfree(i);
	}
}

int univ8250_setup_irq(struct uart_8250_port *up)
{
	int irq = up->port.irq;
	if (!irq)
		return 0;
	mutex_lock(&irq_chain_mutex);
	struct list_head *h = &irq_lists[irq & 31];
	struct irq_chain_entry *i = nullptr, *it;
	list_for_each_entry(it, h, node)
		if (it->irq == static_cast<unsigned int>(irq)) {
			i = it;
			break;
		}
	if (!i) {
		i = static_cast<struct irq_chain_entry *>(kzalloc(sizeof(*i), GFP_KERNEL));
		if (!i) {
			mutex_unlock(&irq_chain_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		i->irq = irq;
		list_add(&i->node, h);
	}
	mutex_unlock(&irq_chain_mutex);

	int ret = 0;
	spin_lock_irq(&i->lock);
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irq(&i->lock);
	} else {
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		spin_unlock_irq(&i->lock);
		ret = request_threaded_irq(irq, serial8250_interrupt, nullptr, up->port.irqflags | IRQ_REQ_COND_ONESHOT,
					   up->port.name, i);
		if (ret < 0)
			serial_do_unlink(i, up);
	}
	return ret;
}

void univ8250_release_irq(struct uart_8250_port *up)
{
	if (!up->port.irq)
		return;
	mutex_lock(&irq_chain_mutex);
	struct list_head *h = &irq_lists[up->port.irq & 31];
	struct irq_chain_entry *i = nullptr, *it;
	list_for_each_entry(it, h, node)
		if (it->irq == up->port.irq) {
			i = it;
			break;
		}
	BUG_ON(i == nullptr || i->head == nullptr);
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
	mutex_unlock(&irq_chain_mutex);
}

// The poll interval: half the time the FIFO takes to fill, less two ticks.
unsigned long uart_poll_timeout(struct uart_port *port)
{
	unsigned long t = nsecs_to_jiffies(static_cast<u64>(port->frame_time) * port->fifosize + 20000000ULL);
	return t > 6 ? t / 2 - 2 : 1;
}

void serial8250_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = container_of(t, struct uart_8250_port, timer);
	// Serve the port while it has work, a bounded number of rounds: a
	// polled line should not send only one FIFO load per tick.
	for (int rounds = 0; rounds < 64 && up->port.handle_irq(&up->port); rounds++)
		;
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

void univ8250_setup_timer(struct uart_8250_port *up)
{
	if (!up->polled)
		return;
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

int serial8250_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	if (!port->fifosize)
		port->fifosize = uart_config[port->type].fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = uart_config[port->type].tx_loadsz;

	serial8250_clear_fifos(up);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	if (serial_in(up, UART_LSR) == 0xff) {
		pr_info("%s: LSR safety check engaged!\n", port->name);
		return -ENODEV;
	}
	up->polled = !port->irq;
	int retval = univ8250_setup_irq(up);
	if (retval == -ENOSYS) {
		// No interrupt controller serves the line yet: poll the port instead.
		pr_info_once("%s: no interrupt controller for irq %u, polling the port\n", port->name, port->irq);
		up->polled = true;
		retval = 0;
	}
	if (retval)
		return retval;

	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	up->mcr |= UART_MCR_OUT2;
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);

	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	univ8250_setup_timer(up);
	return 0;
}

void serial8250_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	uart_port_unlock_irqrestore(port, flags);
	synchronize_irq(port->irq);

	uart_port_lock_irqsave(port, &flags);
	up->mcr &= ~UART_MCR_OUT2;
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	timer_delete_sync(&up->timer);
	if (up->polled)
		up->polled = false;
	else
		univ8250_release_irq(up);
}

unsigned char serial8250_compute_lcr(unsigned int c_cflag)
{
	unsigned char cval;
	switch (c_cflag & CSIZE) {
	case CS5:
		cval = 0;
		break;
	case CS6:
		cval = 1;
		break;
	case CS7:
		cval = 2;
		break;
	default:
		cval = 3;
		break;
	}
	if (c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;
	return cval;
}

void serial8250_set_termios(struct uart_port *port, struct kernel_termios *termios, const struct kernel_termios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char cval = serial8250_compute_lcr(termios->c_cflag);
	unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
	unsigned int quot = uart_get_divisor(port, baud);
	if (!quot)
		quot = 1;

	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	up->lcr = cval;
	uart_update_timeout(port, termios->c_cflag, baud);
	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;
	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_LSR_DR;
	up->ier &= ~UART_IER_MSI;
	if ((termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL))
		up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
	serial_dl_write(up, quot);
	serial_out(up, UART_LCR, up->lcr);
	up->fcr = uart_config[port->type < 5 ? port->type : 0].fcr;
	if (up->fcr & UART_FCR_ENABLE_FIFO)
		serial_out(up, UART_FCR, up->fcr);
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;
	if (type >= sizeof(uart_config) / sizeof(uart_config[0]))
		type = 0;
	return uart_config[type].name;
}

void serial8250_config_port(struct uart_port *port, int flags)
{
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up_to_u8250p(port));
}

int serial8250_request_port(struct uart_port *) { return 0; }
void serial8250_release_port(struct uart_port *) {}

const struct uart_hw_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
};

// ---- The port table and the console -----------------------------------------------

struct uart_8250_port *serial8250_setup_port(unsigned int index)
{
	if (index >= UART_NR)
		return nullptr;
	struct uart_8250_port *up = &port_table[index];
	up->port.line = index;
	up->port.ops = &serial8250_pops;
	up->port.serial_in = io_serial_in;
	up->port.serial_out = io_serial_out;
	up->port.handle_irq = serial8250_handle_irq;
	spin_lock_init(&up->port.lock);
	INIT_LIST_HEAD(&up->list);
	timer_setup(&up->timer, serial8250_timeout, 0);
	return up;
}

void serial8250_isa_init_ports()
{
	static bool first = true;
	if (!first)
		return;
	first = false;
	if (!irq_lists_ready) {
		for (auto &l : irq_lists)
			INIT_LIST_HEAD(&l);
		irq_lists_ready = true;
	}
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (unsigned int i = 0; i < nr_uarts; i++)
		serial8250_setup_port(i);
	for (unsigned int i = 0; i < 4 && i < nr_uarts; i++) {
		struct uart_port *port = &port_table[i].port;
		port->iobase = legacy_port_table[i].port;
		port->irq = legacy_port_table[i].irq == 2 ? 9 : legacy_port_table[i].irq;
		port->irqflags = share_irqs ? IRQ_REQ_SHARED : 0;
		port->uartclk = BASE_BAUD * 16;
		port->flags = legacy_port_table[i].flags;
		port->iotype = UPIO_PORT;
		port->regshift = 0;
	}
}

void serial8250_console_putchar(struct uart_port *port, unsigned char ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_8250_port *up = &port_table[co->index];
	struct uart_port *port = &up->port;
	unsigned long flags;
	bool locked = true;
	if (oops_in_progress) {
		local_irq_save(flags);
		locked = spin_trylock(&port->lock);
	} else {
		uart_port_lock_irqsave(port, &flags);
	}
	unsigned int ier = serial_in(up, UART_IER);
	serial_out(up, UART_IER, 0);
	uart_console_write(port, s, count, serial8250_console_putchar);
	wait_for_xmitr(up, UART_LSR_THRE | UART_LSR_TEMT);
	serial_out(up, UART_IER, ier);
	if (locked)
		spin_unlock(&port->lock);
	local_irq_restore(flags);
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	if (!port->iobase && !port->membase)
		return -ENODEV;
	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		unsigned int quot = serial_dl_read(up_to_u8250p(port));
		// A UART nobody programmed has divisor 0: keep the default rate.
		if (quot)
			baud = (port->uartclk / 16) / quot;
	}
	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

int univ8250_console_setup(struct console *co, char *options)
{
	if (co->index < 0 || co->index >= static_cast<int>(UART_NR))
		co->index = 0;
	for (int i = nr_uarts; i <= co->index; i++) {
		if (!serial8250_setup_port(i))
			return -ENODEV;
		nr_uarts++;
	}
	struct uart_port *port = &port_table[co->index].port;
	port->cons = co;
	int retval = serial8250_console_setup(port, options, false);
	if (retval != 0)
		port->cons = nullptr;
	return retval;
}

} // namespace

module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.data = &serial8250_reg,
	.device = uart_console_device,
	.setup = univ8250_console_setup,
};

namespace {

int univ8250_console_init()
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

int serial8250_init()
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %s\n", nr_uarts, share_irqs ? "enabled" : "disabled");
	serial8250_reg.nr = UART_NR;
	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &port_table[i];
		if (up->port.parent_name)
			continue;
		// The legacy platform device "serial8250" is the parent of the table ports.
		up->port.parent_name = "serial8250";
		if (skip_txen_test)
			up->port.quirks |= 1;
		uart_add_one_port(&serial8250_reg, &up->port);
	}
	return 0;
}
device_initcall(serial8250_init);

} // namespace

struct uart_driver_desc serial8250_reg = {
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
};


struct uart_port *serial8250_get_port(int line) { return &port_table[line].port; }
