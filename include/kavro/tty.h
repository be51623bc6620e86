// Terminals: tty drivers, open lines, line disciplines, termios, flip
// buffers and ports.
#pragma once

#include <kavro/atomic.h>
#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/llist.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

struct file;
struct inode;
struct pid;
struct poll_table_struct;
struct tty_struct;
struct tty_driver;
struct tty_port;
struct device;
struct fasync_struct;

using speed_t = unsigned int;

// Poll bits used by the terminal layer.
constexpr unsigned int EPOLLIN = 0x1, EPOLLPRI = 0x2, EPOLLOUT = 0x4, EPOLLERR = 0x8, EPOLLHUP = 0x10,
		       EPOLLRDNORM = 0x40, EPOLLWRNORM = 0x100;
// Wakes interruptible sleepers on wq with the poll bits as key.
inline void wake_up_poll_key(struct wait_queue_head *wq, unsigned long key)
{
	__wake_up(wq, 1, 1, reinterpret_cast<void *>(key));
}

// ---- Termios -------------------------------------------------------------

constexpr int NCCS = 19;

// The terminal modes; the same layout as the user record termios2.
struct kernel_termios {
	u32 c_iflag;
	u32 c_oflag;
	u32 c_cflag;
	u32 c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
	u32 c_ispeed;
	u32 c_ospeed;
};
static_assert(sizeof(struct kernel_termios) == 44);

// Special-character slots.
enum : int {
	VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6, VSWTC = 7,
	VSTART = 8, VSTOP = 9, VSUSP = 10, VEOL = 11, VREPRINT = 12, VDISCARD = 13, VWERASE = 14,
	VLNEXT = 15, VEOL2 = 16,
};

// Input flags.
constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
	      INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800,
	      IXOFF = 0x1000, IMAXBEL = 0x2000, IUTF8 = 0x4000;
// Output flags.
constexpr u32 OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
	      TABDLY = 0x1800, XTABS = 0x1800;
// Control flags.
constexpr u32 CBAUD = 0x100f, CBAUDEX = 0x1000, BOTHER = 0x1000, CSIZE = 0x30, CS5 = 0x00, CS6 = 0x10,
	      CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100, PARODD = 0x200,
	      HUPCL = 0x400, CLOCAL = 0x800, CIBAUD = 0x100f0000, ADDRB = 0x20000000, CMSPAR = 0x40000000,
	      CRTSCTS = 0x80000000;
constexpr unsigned int IBSHIFT = 16;
constexpr u32 B0 = 0x0, B9600 = 0xd, B38400 = 0xf, B115200 = 0x1002;
// Local flags.
constexpr u32 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHONL = 0x40,
	      NOFLSH = 0x80, TOSTOP = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400, ECHOKE = 0x800,
	      FLUSHO = 0x1000, PENDIN = 0x4000, IEXTEN = 0x8000, EXTPROC = 0x10000;

// The default modes of every line.
extern const struct kernel_termios tty_std_termios;

// ---- Line disciplines ------------------------------------------------------

constexpr int N_TTY = 0;
constexpr int N_NULL = 27;
constexpr int NR_LDISCS = 31;

// Per-byte receive flags.
enum : u8 { TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4 };

struct tty_ldisc_ops {
	const char *name;
	int num;
	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
			unsigned long offset);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct kernel_termios *old);
	unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	void (*hangup)(struct tty_struct *tty);
	void (*receive_buf)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, bool active);
	size_t (*receive_buf2)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void *owner;
};

struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc);
void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);
int tty_set_ldisc(struct tty_struct *tty, int disc);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_release(struct tty_struct *tty);
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);

// N_TTY.
extern struct tty_ldisc_ops n_tty_ops;
void n_tty_init();
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg);

// ---- Flip buffers and ports ------------------------------------------------

struct tty_buffer {
	union {
		struct tty_buffer *next;
		struct llist_node free;
	};
	unsigned int used;
	unsigned int size;
	unsigned int commit;
	unsigned int lookahead;
	unsigned int read;
	bool flags;
	// The data area follows the header: 2 x size bytes.
	u8 *data() { return reinterpret_cast<u8 *>(this + 1); }
};

constexpr unsigned int TTY_BUFFER_PAGE = 1792;
constexpr unsigned int TTYB_ALIGN_MASK = 0xff;
constexpr unsigned int TTYB_MEM_LIMIT = 0xa0000;

struct tty_bufhead {
	struct tty_buffer *head;
	struct work_item work;
	struct mutex lock;
	atomic_t priority;
	struct tty_buffer sentinel;
	struct llist_head free;
	atomic_t mem_used;
	int mem_limit;
	struct tty_buffer *tail;
};

// How a port hands received bytes on (the tty's line discipline by default).
struct tty_port_client_operations {
	size_t (*receive_buf)(struct tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(struct tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(struct tty_port *port);
};
extern const struct tty_port_client_operations tty_port_default_client_ops;

struct tty_port_operations {
	bool (*carrier_raised)(struct tty_port *port);
	void (*dtr_rts)(struct tty_port *port, bool active);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port);
};

// Internal port flag bits.
constexpr unsigned int TTY_PORT_INITIALIZED = 0;
constexpr unsigned int TTY_PORT_SUSPENDED = 1;
constexpr unsigned int TTY_PORT_ACTIVE = 2;
constexpr unsigned int TTY_PORT_CTS_FLOW = 3;
constexpr unsigned int TTY_PORT_CHECK_CD = 4;
constexpr unsigned int TTY_PORT_KOPENED = 5;
// User port flag: a blocked open ends with -EAGAIN on hang-up.
constexpr unsigned long ASYNC_HUP_NOTIFY = 0x1;

constexpr unsigned short ASYNC_CLOSING_WAIT_NONE = 65535;

struct tty_port {
	struct tty_bufhead buf;
	struct tty_struct *tty;
	struct tty_struct *itty;
	const struct tty_port_operations *ops;
	const struct tty_port_client_operations *client_ops;
	spinlock_word lock;
	int blocked_open;
	int count;
	struct wait_queue_head open_wait;
	struct wait_queue_head delta_msr_wait;
	unsigned long flags;
	unsigned long iflags;
	unsigned char console : 1;
	struct mutex mutex;
	struct mutex buf_mutex;
	u8 *xmit_buf;
	struct {
		unsigned int in, out, mask;
		u8 *data;
	} xmit_fifo;
	unsigned int close_delay;
	unsigned int closing_wait;
	int drain_delay;
	struct kref kref;
	void *client_data;
};

void tty_buffer_init(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
unsigned int tty_buffer_space_avail(struct tty_port *port);
size_t tty_buffer_request_room(struct tty_port *port, size_t size);
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size);
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags,
				      bool mutable_flags, size_t size);
size_t tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
// The flip-buffer worker (also run directly by tests).
void flush_to_ldisc(struct work_item *work);

inline size_t tty_insert_flip_string(struct tty_port *port, const u8 *chars, size_t size)
{
	const u8 flag = TTY_NORMAL;
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
inline size_t tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars, u8 flag, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
inline size_t tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}
size_t tty_insert_flip_char(struct tty_port *port, u8 ch, u8 flag);

void tty_port_init(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);
void tty_port_hangup(struct tty_port *port);
bool tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
inline bool tty_port_initialized(const struct tty_port *port) { return port->iflags & (1UL << TTY_PORT_INITIALIZED); }
inline void tty_port_set_initialized(struct tty_port *port, bool val)
{
	if (val)
		port->iflags |= 1UL << TTY_PORT_INITIALIZED;
	else
		port->iflags &= ~(1UL << TTY_PORT_INITIALIZED);
}
inline bool tty_port_active(const struct tty_port *port) { return port->iflags & (1UL << TTY_PORT_ACTIVE); }
inline void tty_port_set_active(struct tty_port *port, bool val)
{
	if (val)
		port->iflags |= 1UL << TTY_PORT_ACTIVE;
	else
		port->iflags &= ~(1UL << TTY_PORT_ACTIVE);
}
inline bool tty_port_kopened(const struct tty_port *port) { return port->iflags & (1UL << TTY_PORT_KOPENED); }

// ---- Drivers ---------------------------------------------------------------

struct serial_icounter_struct;
struct serial_struct;
struct seq_file;

struct winsize {
	unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};

struct tty_operations {
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	ssize_t (*write)(struct tty_struct *tty, const u8 *buf, size_t count);
	int (*put_char)(struct tty_struct *tty, u8 ch);
	void (*flush_chars)(struct tty_struct *tty);
	unsigned int (*write_room)(struct tty_struct *tty);
	unsigned int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct kernel_termios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	int (*ldisc_ok)(struct tty_struct *tty, int ldisc);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, u8 ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	int (*get_serial)(struct tty_struct *tty, struct serial_struct *p);
	int (*set_serial)(struct tty_struct *tty, struct serial_struct *p);
	void (*show_fdinfo)(struct tty_struct *tty, struct seq_file *m);
	int (*proc_show)(struct seq_file *m, void *driver);
};
// The name the rest of the terminal layer uses for the callback table.
using tty_driver_ops = struct tty_operations;

// Driver types, subtypes and flags.
constexpr short TTY_DRIVER_TYPE_SYSTEM = 1, TTY_DRIVER_TYPE_CONSOLE = 2, TTY_DRIVER_TYPE_SERIAL = 3,
		TTY_DRIVER_TYPE_PTY = 4;
constexpr short SERIAL_TYPE_NORMAL = 1, PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;
constexpr unsigned long TTY_DRIVER_INSTALLED = 0x0001, TTY_DRIVER_RESET_TERMIOS = 0x0002,
			TTY_DRIVER_REAL_RAW = 0x0004, TTY_DRIVER_DYNAMIC_DEV = 0x0008,
			TTY_DRIVER_DEVPTS_MEM = 0x0010, TTY_DRIVER_HARDWARE_BREAK = 0x0020,
			TTY_DRIVER_DYNAMIC_ALLOC = 0x0040, TTY_DRIVER_UNNUMBERED_NODE = 0x0080,
			TTY_DRIVER_DISCARD_SAVED = 0x0200;

struct cdev;

struct tty_driver {
	struct kref kref;
	struct cdev **cdevs;
	void *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	unsigned int major;
	unsigned int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct kernel_termios init_termios;
	unsigned long flags;
	void *proc_entry;
	struct tty_driver *other;
	struct tty_struct **ttys;
	struct tty_port **ports;
	struct kernel_termios **termios;
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head tty_drivers;
};

struct tty_driver *__tty_alloc_driver(unsigned int lines, void *owner, unsigned long flags);
inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
	return __tty_alloc_driver(lines, nullptr, flags);
}
void tty_driver_kref_put(struct tty_driver *driver);
inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}
inline void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }
int tty_register_driver(struct tty_driver *driver);
void tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *dev);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
int tty_dev_name_to_number(const char *name, u32 *number);
// Forms the node name of a line into p (at least 64 bytes).
void tty_line_name(struct tty_driver *driver, int index, char *p);

extern struct mutex tty_mutex;
// Finds the driver of a device number (with a reference) and the line index; called under tty_mutex.
struct tty_driver *get_tty_driver(u32 device, int *index);

// ---- Open lines ------------------------------------------------------------

// Tty flag bits.
constexpr unsigned int TTY_THROTTLED = 0, TTY_IO_ERROR = 1, TTY_OTHER_CLOSED = 2, TTY_EXCLUSIVE = 3,
		       TTY_DO_WRITE_WAKEUP = 5, TTY_LDISC_OPEN = 11, TTY_PTY_LOCK = 16,
		       TTY_NO_WRITE_SPLIT = 17, TTY_HUPPED = 18, TTY_HUPPING = 19, TTY_LDISC_CHANGING = 20,
		       TTY_LDISC_HALTED = 22;

struct tty_struct {
	struct kref kref;
	int index;
	struct device *dev;
	struct tty_driver *driver;
	struct tty_port *port;
	const struct tty_operations *ops;
	struct tty_ldisc *ldisc;
	struct rw_semaphore ldisc_sem;
	struct mutex atomic_write_lock;
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	struct kernel_termios termios, termios_locked;
	char name[64];
	unsigned long flags;
	int count;
	unsigned int receive_room;
	struct winsize winsize;
	struct {
		spinlock_word lock;
		bool stopped;
		bool tco_stopped;
	} flow;
	struct {
		struct pid *pgrp;
		struct pid *session;
		spinlock_word lock;
		unsigned char pktstatus;
		bool packet;
	} ctrl;
	bool hw_stopped;
	bool closing;
	int flow_change;
	struct tty_struct *link;
	struct fasync_struct *fasync;
	struct wait_queue_head write_wait;
	struct wait_queue_head read_wait;
	struct wait_queue_head break_wait;
	struct work_item hangup_work;
	void *disc_data;
	void *driver_data;
	spinlock_word files_lock;
	int write_cnt;
	u8 *write_buf;
	struct list_head tty_files;
	struct work_item SAK_work;
};

// Throttle request states.
constexpr int TTY_THROTTLE_SAFE = 1, TTY_UNTHROTTLE_SAFE = 2;

// The private data of every open tty file.
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

inline bool tty_io_error(struct tty_struct *tty) { return test_bit(TTY_IO_ERROR, &tty->flags); }
inline bool tty_throttled(struct tty_struct *tty) { return test_bit(TTY_THROTTLED, &tty->flags); }
inline bool tty_is_pty(const struct tty_struct *tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }
inline bool tty_is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}
inline unsigned char tty_cc(const struct tty_struct *tty, int i) { return tty->termios.c_cc[i]; }
#define TTY_FLAG_FN(name, word, bit)                                                                \
	inline bool name(const struct tty_struct *tty) { return tty->termios.word & (bit); }
TTY_FLAG_FN(I_IGNBRK, c_iflag, IGNBRK) TTY_FLAG_FN(I_BRKINT, c_iflag, BRKINT)
TTY_FLAG_FN(I_IGNPAR, c_iflag, IGNPAR) TTY_FLAG_FN(I_PARMRK, c_iflag, PARMRK)
TTY_FLAG_FN(I_INPCK, c_iflag, INPCK) TTY_FLAG_FN(I_ISTRIP, c_iflag, ISTRIP)
TTY_FLAG_FN(I_INLCR, c_iflag, INLCR) TTY_FLAG_FN(I_IGNCR, c_iflag, IGNCR)
TTY_FLAG_FN(I_ICRNL, c_iflag, ICRNL) TTY_FLAG_FN(I_IUCLC, c_iflag, IUCLC)
TTY_FLAG_FN(I_IXON, c_iflag, IXON) TTY_FLAG_FN(I_IXANY, c_iflag, IXANY)
TTY_FLAG_FN(I_IXOFF, c_iflag, IXOFF) TTY_FLAG_FN(I_IUTF8, c_iflag, IUTF8)
TTY_FLAG_FN(O_OPOST, c_oflag, OPOST) TTY_FLAG_FN(O_OLCUC, c_oflag, OLCUC)
TTY_FLAG_FN(O_ONLCR, c_oflag, ONLCR) TTY_FLAG_FN(O_OCRNL, c_oflag, OCRNL)
TTY_FLAG_FN(O_ONOCR, c_oflag, ONOCR) TTY_FLAG_FN(O_ONLRET, c_oflag, ONLRET)
TTY_FLAG_FN(C_CREAD, c_cflag, CREAD) TTY_FLAG_FN(C_CLOCAL, c_cflag, CLOCAL)
TTY_FLAG_FN(C_HUPCL, c_cflag, HUPCL) TTY_FLAG_FN(C_CRTSCTS, c_cflag, CRTSCTS)
TTY_FLAG_FN(L_ISIG, c_lflag, ISIG) TTY_FLAG_FN(L_ICANON, c_lflag, ICANON)
TTY_FLAG_FN(L_ECHO, c_lflag, ECHO) TTY_FLAG_FN(L_ECHOE, c_lflag, ECHOE)
TTY_FLAG_FN(L_ECHOK, c_lflag, ECHOK) TTY_FLAG_FN(L_ECHONL, c_lflag, ECHONL)
TTY_FLAG_FN(L_NOFLSH, c_lflag, NOFLSH) TTY_FLAG_FN(L_TOSTOP, c_lflag, TOSTOP)
TTY_FLAG_FN(L_ECHOCTL, c_lflag, ECHOCTL) TTY_FLAG_FN(L_ECHOPRT, c_lflag, ECHOPRT)
TTY_FLAG_FN(L_ECHOKE, c_lflag, ECHOKE) TTY_FLAG_FN(L_IEXTEN, c_lflag, IEXTEN)
TTY_FLAG_FN(L_EXTPROC, c_lflag, EXTPROC)
#undef TTY_FLAG_FN
// The special characters of a tty; 0 is never special.
constexpr unsigned char __DISABLED_CHAR = 0;
#define TTY_CC_FN(name, idx) \
	inline unsigned char name(const struct tty_struct *tty) { return tty->termios.c_cc[idx]; }
TTY_CC_FN(INTR_CHAR, VINTR) TTY_CC_FN(QUIT_CHAR, VQUIT) TTY_CC_FN(ERASE_CHAR, VERASE)
TTY_CC_FN(KILL_CHAR, VKILL) TTY_CC_FN(EOF_CHAR, VEOF) TTY_CC_FN(TIME_CHAR, VTIME)
TTY_CC_FN(MIN_CHAR, VMIN) TTY_CC_FN(START_CHAR, VSTART) TTY_CC_FN(STOP_CHAR, VSTOP)
TTY_CC_FN(SUSP_CHAR, VSUSP) TTY_CC_FN(EOL_CHAR, VEOL) TTY_CC_FN(REPRINT_CHAR, VREPRINT)
TTY_CC_FN(WERASE_CHAR, VWERASE) TTY_CC_FN(LNEXT_CHAR, VLNEXT) TTY_CC_FN(EOL2_CHAR, VEOL2)
#undef TTY_CC_FN
inline u32 C_BAUD(const struct tty_struct *tty) { return tty->termios.c_cflag & CBAUD; }
inline bool O_TABDLY_XTABS(const struct tty_struct *tty) { return (tty->termios.c_oflag & TABDLY) == XTABS; }

// Services of the tty core.
struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
// Hangs the tty up at once, signalling its session as an exiting leader does.
void tty_vhangup_session(struct tty_struct *tty);
bool tty_hung_up_p(struct file *filp);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, u8 c);
int tty_send_xchar(struct tty_struct *tty, u8 ch);
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void tty_release_struct(struct tty_struct *tty, int idx);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
struct tty_struct *file_tty(struct file *file);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
void tty_write_message(struct tty_struct *tty, char *msg);

// The file operations of every tty node.
ssize_t tty_read(struct file *file, char __user *buf, size_t count, s64 *ppos);
ssize_t tty_write(struct file *file, const char __user *buf, size_t count, s64 *ppos);
ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, s64 *ppos);
unsigned int tty_poll(struct file *file, struct poll_table_struct *wait);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
int tty_fasync(int fd, struct file *filp, int on);
// Writes count bytes from a kernel buffer through the line discipline, as
// write(2) would; used by kernel writers and tests.
ssize_t tty_write_kernel(struct tty_struct *tty, struct file *file, const u8 *buf, size_t count);

// Termios services.
int tty_set_termios(struct tty_struct *tty, struct kernel_termios *kt);
void tty_termios_copy_hw(struct kernel_termios *new_termios, const struct kernel_termios *old);
bool tty_termios_hw_change(const struct kernel_termios *a, const struct kernel_termios *b);
unsigned char tty_get_char_size(unsigned int cflag);
unsigned char tty_get_frame_size(unsigned int cflag);
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
bool tty_throttle_safe(struct tty_struct *tty);
bool tty_unthrottle_safe(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);

// Baud rates.
speed_t tty_termios_baud_rate(const struct kernel_termios *termios);
speed_t tty_termios_input_baud_rate(const struct kernel_termios *termios);
void tty_termios_encode_baud_rate(struct kernel_termios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
inline speed_t tty_get_baud_rate(struct tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }

// Job control.
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
struct pid *tty_get_pgrp(struct tty_struct *tty);
struct tty_struct *get_current_tty();
// Hangs up the caller's controlling terminal, if it has one.
void tty_vhangup_self();
int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		      unsigned long arg);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
void session_clear_tty(struct pid *session);
// Detaches the controlling terminal from the task's process.
void proc_clear_tty(struct task_struct *p);
void disassociate_ctty(int on_exit);
void no_tty();

// Pseudo-terminals: the open of /dev/ptmx (5, 2), and its file operations.
int ptmx_open(struct inode *inode, struct file *filp);
const struct file_operations *ptmx_file_operations();

// Start-up: the sysctls "dev/tty", /dev/tty (5, 0), /dev/console (5, 1)
// and the virtual consoles.
int tty_init();
// The file operations every tty node shares.
const struct file_operations *tty_default_fops();
extern bool tty_legacy_tiocsti;
extern int tty_ldisc_autoload;

// ioctl numbers.
enum : unsigned int {
	TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404, TCGETA = 0x5405,
	TCSETA = 0x5406, TCSETAW = 0x5407, TCSETAF = 0x5408, TCSBRK = 0x5409, TCXONC = 0x540a,
	TCFLSH = 0x540b, TIOCEXCL = 0x540c, TIOCNXCL = 0x540d, TIOCSCTTY = 0x540e, TIOCGPGRP = 0x540f,
	TIOCSPGRP = 0x5410, TIOCOUTQ = 0x5411, TIOCSTI = 0x5412, TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414,
	TIOCMGET = 0x5415, TIOCMBIS = 0x5416, TIOCMBIC = 0x5417, TIOCMSET = 0x5418, TIOCGSOFTCAR = 0x5419,
	TIOCSSOFTCAR = 0x541a, TIOCINQ = 0x541b, TIOCCONS = 0x541d, TIOCGSERIAL = 0x541e,
	TIOCSSERIAL = 0x541f, TIOCPKT = 0x5420, TIOCNOTTY = 0x5422, TIOCSETD = 0x5423, TIOCGETD = 0x5424,
	TCSBRKP = 0x5425, TIOCSBRK = 0x5427, TIOCCBRK = 0x5428, TIOCGSID = 0x5429, TCGETS2 = 0x802c542a,
	TCSETS2 = 0x402c542b, TCSETSW2 = 0x402c542c, TCSETSF2 = 0x402c542d, TIOCGPTN = 0x80045430,
	TIOCSPTLCK = 0x40045431, TIOCGDEV = 0x80045432, TCGETX = 0x5432, TCSETX = 0x5433,
	TCSETXF = 0x5434, TCSETXW = 0x5435, TIOCSIG = 0x40045436, TIOCVHANGUP = 0x5437,
	TIOCGPKT = 0x80045438, TIOCGPTLCK = 0x80045439, TIOCGEXCL = 0x80045440, TIOCGPTPEER = 0x5441,
	TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457, TIOCGICOUNT = 0x545d,
};
// TCXONC and TCFLSH arguments.
enum : unsigned long { TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3 };
enum : unsigned long { TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2 };
// Modem lines.
constexpr unsigned int TIOCM_LE = 0x001, TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_ST = 0x008,
		       TIOCM_SR = 0x010, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040, TIOCM_RNG = 0x080,
		       TIOCM_DSR = 0x100, TIOCM_CD = TIOCM_CAR, TIOCM_RI = TIOCM_RNG, TIOCM_OUT1 = 0x2000,
		       TIOCM_OUT2 = 0x4000, TIOCM_LOOP = 0x8000;
// Packet-mode status bits.
constexpr unsigned char TIOCPKT_DATA = 0, TIOCPKT_FLUSHREAD = 1, TIOCPKT_FLUSHWRITE = 2,
			TIOCPKT_STOP = 4, TIOCPKT_START = 8, TIOCPKT_NOSTOP = 16, TIOCPKT_DOSTOP = 32,
			TIOCPKT_IOCTL = 64;

