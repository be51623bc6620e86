// Readers of the kernel log: the line formats, the kmsg device (one record
// per read), the syslog system call and the dump iterators for panic paths.
#define pr_fmt(fmt) "printk: " fmt

#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kmsg_dump.h>
#include <kavro/kstrtox.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/syslog.h>
#include "internal.h"
#ifndef KAVRO_HOST_TEST
#include <x86/ptrace.h>
#endif

struct latched_seq clear_seq = {0, {0, 0}};
int dmesg_restrict = 1;
unsigned int devkmsg_log = 0; // rate-limited
char devkmsg_log_str[10] = "ratelimit";
bool always_kmsg_dump;

namespace {
printk_mutex syslog_lock;
u64 syslog_seq;
size_t syslog_partial;
bool syslog_time;
int saved_console_loglevel = LOGLEVEL_DEFAULT;

printk_mutex dump_list_lock;
struct kmsg_dumper *dump_list;

size_t print_syslog(unsigned int level, char *buf) { return sprintf(buf, "<%u>", level); }

size_t print_time(u64 ts, char *buf)
{
	const unsigned long rem_nsec = static_cast<unsigned long>(ts % 1000000000ULL);
	const unsigned long sec = static_cast<unsigned long>(ts / 1000000000ULL);
	return sprintf(buf, "[%5lu.%06lu]", sec, rem_nsec / 1000);
}

void append_char(char **pp, char *e, char c)
{
	if (*pp < e)
		*(*pp)++ = c;
}

// Text with every control byte, byte above 0x7e and backslash escaped.
size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len, unsigned char endc)
{
	char *p = buf, *e = buf + size;

	for (size_t i = 0; i < text_len; i++) {
		const unsigned char c = text[i];
		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, e - p, "\\x%02x", c);
		else
			append_char(&p, e, c);
	}
	append_char(&p, e, endc);
	return p - buf;
}

size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val)
{
	if (*val == 0 || size == 0)
		return 0;
	size_t len = scnprintf(buf, size, " %s=", key);
	len += msg_add_ext_text(buf + len, size - len, val, strnlen(val, 48), '\n');
	return len;
}

// The first record from start_seq such that it and every later one below
// max_seq fit in size bytes.
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
	struct printk_info info;
	unsigned int line_count;
	size_t len = 0;
	u64 seq;

	prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
		if (info.seq >= max_seq)
			break;
		len += get_record_print_text_size(&info, line_count, syslog, time);
	}
	if (seq < max_seq)
		max_seq = seq;
	prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
		if (len <= size || info.seq >= max_seq)
			break;
		len -= get_record_print_text_size(&info, line_count, syslog, time);
	}
	return seq;
}

bool syslog_record_ready(void *arg) { return prb_read_valid(prb, *static_cast<u64 *>(arg), nullptr); }

int syslog_print(char __user *buf, int size)
{
	struct printk_info info;
	struct printk_record r;
	int len = 0;
	u64 seq;

	char *text = static_cast<char *>(kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);

	printk_mutex_lock(&syslog_lock);
	// Wait until the record at the syslog position is there; the
	// position may move while the lock is dropped.
	do {
		seq = syslog_seq;
		printk_mutex_unlock(&syslog_lock);
		len = printk_wait_readers(syslog_record_ready, &seq);
		printk_mutex_lock(&syslog_lock);
		if (len)
			goto out;
	} while (syslog_seq != seq);

	do {
		if (!prb_read_valid(prb, syslog_seq, &r))
			break;
		if (r.info->seq != syslog_seq) {
			syslog_seq = r.info->seq;
			syslog_partial = 0;
		}
		// A record read in pieces keeps the time-stamp setting it
		// started with.
		if (!syslog_partial)
			syslog_time = printk_time;
		const size_t skip = syslog_partial;
		size_t n = record_print_text(&r, true, syslog_time);
		if (n - syslog_partial <= static_cast<size_t>(size)) {
			syslog_seq = r.info->seq + 1;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			n = size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		if (!n)
			break;
		printk_mutex_unlock(&syslog_lock);
		const unsigned long err = copy_to_user(buf, text + skip, n);
		printk_mutex_lock(&syslog_lock);
		if (err) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += n;
		size -= n;
		buf += n;
	} while (size);
out:
	printk_mutex_unlock(&syslog_lock);
	kfree(text);
	return len;
}

int syslog_print_all(char __user *buf, int size, bool clear)
{
	struct printk_info info;
	struct printk_record r;
	int len = 0;
	u64 seq;
	const bool time = printk_time;

	char *text = static_cast<char *>(kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	seq = find_first_fitting_seq(latched_seq_read(&clear_seq), ~0ULL, size, true, time);
	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);
	prb_for_each_record(seq, prb, seq, &r) {
		const int textlen = static_cast<int>(record_print_text(&r, true, time));
		if (len + textlen > size) {
			seq--;
			break;
		}
		if (copy_to_user(buf + len, text, textlen)) {
			len = -EFAULT;
			break;
		}
		len += textlen;
	}
	if (clear) {
		printk_mutex_lock(&syslog_lock);
		latched_seq_write(&clear_seq, seq);
		printk_mutex_unlock(&syslog_lock);
	}
	kfree(text);
	return len;
}

void syslog_clear()
{
	printk_mutex_lock(&syslog_lock);
	latched_seq_write(&clear_seq, prb_next_seq(prb));
	printk_mutex_unlock(&syslog_lock);
}

bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source)
{
	// A file opened through /proc was checked when it was opened.
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return 0;
	if (syslog_action_restricted(type) && !printk_syslog_capable())
		return -EPERM;
	return 0;
}
} // namespace

size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf)
{
	size_t len = 0;

	if (syslog)
		len = print_syslog((info->facility << 3) | info->level, buf);
	if (time) {
		len += print_time(info->ts_nsec, buf + len);
		buf[len++] = ' ';
	}
	buf[len] = 0;
	return len;
}

size_t record_print_text(struct printk_record *r, bool syslog, bool time)
{
	size_t text_len = r->info->text_len;
	const size_t buf_size = r->text_buf_size;
	char *text = r->text_buf;
	char prefix[PRINTK_PREFIX_MAX];
	bool truncated = false;
	size_t len = 0;

	// Text cut short by a small buffer counts only as far as it goes.
	if (text_len > buf_size)
		text_len = buf_size;
	const size_t prefix_len = info_print_prefix(r->info, syslog, time, prefix);

	for (;;) {
		size_t line_len;
		const char *next = static_cast<const char *>(memchr(text, '\n', text_len));
		if (next) {
			line_len = next - text;
		} else {
			if (truncated)
				break;
			line_len = text_len;
		}
		// Prefix, text, newline and the final NUL must fit; otherwise
		// keep what fits in whole lines.
		if (len + prefix_len + text_len + 1 + 1 > buf_size) {
			if (len + prefix_len + line_len + 1 + 1 > buf_size)
				break;
			text_len = buf_size - len - prefix_len - 1 - 1;
			truncated = true;
		}
		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);
		len += prefix_len + line_len + 1;
		if (text_len == line_len) {
			text[prefix_len + line_len] = '\n';
			break;
		}
		text += prefix_len + line_len + 1;
		text_len -= line_len + 1;
	}
	if (buf_size > 0)
		r->text_buf[len] = 0;
	return len;
}

size_t get_record_print_text_size(const struct printk_info *info, unsigned int line_count, bool syslog, bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	const size_t prefix_len = info_print_prefix(info, syslog, time, prefix);
	return prefix_len * line_count + info->text_len + 1;
}

size_t info_print_ext_header(char *buf, size_t size, const struct printk_info *info)
{
	const u64 ts_usec = info->ts_nsec / 1000;
	return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (info->facility << 3) | info->level, info->seq, ts_usec,
			 (info->flags & LOG_CONT) ? 'c' : '-', "");
}

size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
			  const struct dev_printk_info *dev_info)
{
	size_t len = msg_add_ext_text(buf, size, text, text_len, '\n');
	if (!dev_info)
		return len;
	len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem);
	len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device);
	return len;
}

bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	struct printk_info info;
	struct printk_record r;
	size_t len = 0;

	if (is_extended)
		prb_rec_init_rd(&r, &info, pbufs->scratchbuf, sizeof(pbufs->scratchbuf));
	else
		prb_rec_init_rd(&r, &info, pbufs->outbuf, sizeof(pbufs->outbuf));
	if (!prb_read_valid(prb, seq, &r))
		return false;
	pmsg->seq = r.info->seq;
	pmsg->dropped = static_cast<unsigned long>(r.info->seq - seq);

	if (may_suppress && suppress_message_printing(r.info->level))
		goto out;
	if (is_extended) {
		size_t text_len = r.info->text_len;
		if (text_len > sizeof(pbufs->scratchbuf))
			text_len = sizeof(pbufs->scratchbuf);
		len = info_print_ext_header(pbufs->outbuf, sizeof(pbufs->outbuf), r.info);
		len += msg_print_ext_body(pbufs->outbuf + len, sizeof(pbufs->outbuf) - len, pbufs->scratchbuf, text_len,
					  &r.info->dev_info);
	} else {
		len = record_print_text(&r, console_msg_format & MSG_FORMAT_SYSLOG, printk_time);
	}
out:
	pmsg->outbuf_len = len;
	return true;
}

void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	char *outbuf = pbufs->outbuf;
	const size_t outbuf_sz = sizeof(pbufs->outbuf);
	const size_t len = scnprintf(pbufs->scratchbuf, sizeof(pbufs->scratchbuf),
				     "** %lu printk messages dropped **\n", dropped);

	if (pmsg->outbuf_len + len >= outbuf_sz) {
		if (len + 32 >= outbuf_sz)
			return;
		pmsg->outbuf_len = outbuf_sz - (len + 1);
		outbuf[pmsg->outbuf_len] = 0;
	}
	memmove(outbuf + len, outbuf, pmsg->outbuf_len + 1);
	memcpy(outbuf, pbufs->scratchbuf, len);
	pmsg->outbuf_len += len;
}

int do_syslog(int type, char __user *buf, int len, int source)
{
	struct printk_info info;
	bool clear = false;
	int error = check_syslog_permissions(type, source);

	if (error)
		return error;
	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		break;
	case SYSLOG_ACTION_READ:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, len))
			return -EFAULT;
		error = syslog_print(buf, len);
		break;
	case SYSLOG_ACTION_READ_CLEAR:
		clear = true;
		[[fallthrough]];
	case SYSLOG_ACTION_READ_ALL:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, len))
			return -EFAULT;
		error = syslog_print_all(buf, len, clear);
		break;
	case SYSLOG_ACTION_CLEAR:
		syslog_clear();
		break;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == LOGLEVEL_DEFAULT)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		break;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = LOGLEVEL_DEFAULT;
		}
		break;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		saved_console_loglevel = LOGLEVEL_DEFAULT;
		break;
	case SYSLOG_ACTION_SIZE_UNREAD:
		printk_mutex_lock(&syslog_lock);
		if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr)) {
			printk_mutex_unlock(&syslog_lock);
			return 0;
		}
		if (info.seq != syslog_seq) {
			syslog_seq = info.seq;
			syslog_partial = 0;
		}
		if (source == SYSLOG_FROM_PROC) {
			error = static_cast<int>(prb_next_seq(prb) - syslog_seq);
		} else {
			bool time = syslog_partial ? syslog_time : printk_time;
			unsigned int line_count;
			u64 seq;
			prb_for_each_info(syslog_seq, prb, seq, &info, &line_count) {
				error += static_cast<int>(get_record_print_text_size(&info, line_count, true, time));
				time = printk_time;
			}
			error -= static_cast<int>(syslog_partial);
		}
		printk_mutex_unlock(&syslog_lock);
		break;
	case SYSLOG_ACTION_SIZE_BUFFER:
		error = static_cast<int>(log_buf_len_get());
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

long sys_syslog(int type, char __user *buf, int len) { return do_syslog(type, buf, len, SYSLOG_FROM_READER); }

#ifndef KAVRO_HOST_TEST
// syslog(type, buffer, length)
long __ia32_sys_syslog(const struct pt_regs *regs)
{
	return sys_syslog(static_cast<int>(regs->bx), reinterpret_cast<char __user *>(regs->cx),
			  static_cast<int>(regs->dx));
}
#endif

// The kmsg device.
struct devkmsg_user {
	u64 seq;
	struct ratelimit_state rs;
	printk_mutex lock;
	bool nonblock;
	struct printk_buffers pbufs;
};

u64 syslog_seq_read()
{
	printk_mutex_lock(&syslog_lock);
	const u64 seq = syslog_seq;
	printk_mutex_unlock(&syslog_lock);
	return seq;
}

namespace {
__printf(3, 4) int printk_emit(int facility, int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int r = vprintk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
	return r;
}

bool devkmsg_record_ready(void *arg) { return prb_read_valid(prb, static_cast<devkmsg_user *>(arg)->seq, nullptr); }

long devkmsg_read(struct devkmsg_user *user, char __user *buf, size_t count)
{
	struct printk_message pmsg = {&user->pbufs, 0, 0, 0};
	long ret;

	printk_mutex_lock(&user->lock);
	while (!printk_get_next_message(&pmsg, user->seq, true, false)) {
		if (user->nonblock) {
			ret = -EAGAIN;
			goto out;
		}
		ret = printk_wait_readers(devkmsg_record_ready, user);
		if (ret)
			goto out;
	}
	if (pmsg.dropped) {
		// Older records were overwritten: report it once, then go on
		// from the oldest that is left.
		user->seq = pmsg.seq;
		ret = -EPIPE;
		goto out;
	}
	user->seq = pmsg.seq + 1;
	if (pmsg.outbuf_len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, user->pbufs.outbuf, pmsg.outbuf_len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = static_cast<long>(pmsg.outbuf_len);
out:
	printk_mutex_unlock(&user->lock);
	return ret;
}

long devkmsg_write(struct devkmsg_user *user, const char __user *ubuf, size_t len)
{
	if (len > PRINTKRB_RECORD_MAX)
		return -EINVAL;
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return static_cast<long>(len);
	if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON) && user && !___ratelimit(&user->rs, current_comm()))
		return static_cast<long>(len);

	char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, ubuf, len)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[len] = 0;

	int level = default_message_loglevel;
	int facility = 1; // user-space messages
	char *line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		const unsigned long u = simple_strtoul(line + 1, &endp, 10);
		if (endp && endp != line + 1 && endp[0] == '>') {
			level = u & 7;
			if ((u >> 3) & 0xff)
				facility = (u >> 3) & 0xff;
			line = endp + 1;
		}
	}
	printk_emit(facility, level, "%s", line);
	kfree(buf);
	return static_cast<long>(len);
}

long long devkmsg_llseek(struct devkmsg_user *user, long long offset, int whence)
{
	if (offset)
		return -ESPIPE;
	long long ret = 0;
	printk_mutex_lock(&user->lock);
	switch (whence) {
	case KMSG_SEEK_SET:
		user->seq = prb_first_valid_seq(prb);
		break;
	case KMSG_SEEK_DATA:
		user->seq = latched_seq_read(&clear_seq);
		break;
	case KMSG_SEEK_END:
		user->seq = prb_next_seq(prb);
		break;
	default:
		ret = -EINVAL;
	}
	printk_mutex_unlock(&user->lock);
	return ret;
}

unsigned devkmsg_poll(struct devkmsg_user *user)
{
	struct printk_info info;
	printk_mutex_lock(&user->lock);
	const u64 seq = user->seq;
	printk_mutex_unlock(&user->lock);

	if (!prb_read_valid_info(prb, seq, &info, nullptr))
		return 0;
	if (info.seq != seq)
		return KMSG_EPOLLIN | KMSG_EPOLLRDNORM | KMSG_EPOLLERR | KMSG_EPOLLPRI;
	return KMSG_EPOLLIN | KMSG_EPOLLRDNORM;
}

int devkmsg_open(struct devkmsg_user **out, unsigned open_flags)
{
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;
	if ((open_flags & KMSG_O_ACCMODE) != KMSG_O_WRONLY) {
		if (check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER))
			return -EPERM;
	}
	auto *user = static_cast<devkmsg_user *>(kmalloc(sizeof(devkmsg_user), GFP_KERNEL | __GFP_ZERO));
	if (!user)
		return -ENOMEM;
	ratelimit_state_init(&user->rs, 5 * 100, 10);
	ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
	user->nonblock = (open_flags & KMSG_O_NONBLOCK) != 0;
	user->seq = prb_first_valid_seq(prb);
	*out = user;
	return 0;
}

int devkmsg_release(struct devkmsg_user *user)
{
	if (!user)
		return 0;
	if (user->rs.suppressed)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current_comm(), user->rs.suppressed);
	kfree(user);
	return 0;
}
} // namespace

const struct kmsg_file_ops kmsg_fops = {devkmsg_llseek, devkmsg_read,  devkmsg_write,
					devkmsg_poll,   devkmsg_open, devkmsg_release};

namespace {
// Sets the policy from "on", "off" or "ratelimit" at the start of str;
// the length of the keyword, or -EINVAL.
int __control_devkmsg(const char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		devkmsg_log = DEVKMSG_LOG_MASK_ON;
		return 2;
	}
	if (!strncmp(str, "off", 3)) {
		devkmsg_log = DEVKMSG_LOG_MASK_OFF;
		return 3;
	}
	if (!strncmp(str, "ratelimit", 9)) {
		devkmsg_log = 0;
		return 9;
	}
	return -EINVAL;
}
} // namespace

int control_devkmsg(char *str)
{
	if (__control_devkmsg(str) < 0) {
		pr_warn("printk.devkmsg: bad option string '%s'\n", str ? str : "");
		return 1;
	}
	// The sysctl shows the policy set on the command line, and may no
	// longer change it.
	if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
		strscpy(devkmsg_log_str, "on", sizeof(devkmsg_log_str));
	else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
		strscpy(devkmsg_log_str, "off", sizeof(devkmsg_log_str));
	else
		strscpy(devkmsg_log_str, "ratelimit", sizeof(devkmsg_log_str));
	devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
	return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

int devkmsg_sysctl_set_loglvl(const char *text, size_t len)
{
	if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
		return -EINVAL;
	char old_str[sizeof(devkmsg_log_str)];
	const unsigned int old = devkmsg_log;
	memcpy(old_str, devkmsg_log_str, sizeof(old_str));

	char val[sizeof(devkmsg_log_str)];
	const size_t n = len < sizeof(val) - 1 ? len : sizeof(val) - 1;
	memcpy(val, text, n);
	val[n] = 0;
	if (n && val[n - 1] == '\n')
		val[n - 1] = 0;
	strscpy(devkmsg_log_str, val, sizeof(devkmsg_log_str));

	// The keyword must be all that was written, with its newline.
	const int matched = __control_devkmsg(devkmsg_log_str);
	if (matched < 0 || static_cast<size_t>(matched) != len - 1) {
		devkmsg_log = old;
		memcpy(devkmsg_log_str, old_str, sizeof(old_str));
		return -EINVAL;
	}
	return 0;
}

// Dumpers.
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_SHUTDOWN:
		return "Shutdown";
	default:
		return "Unknown";
	}
}

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EBUSY;

	if (!dumper->dump)
		return -EINVAL;
	local_irq_save(flags);
	printk_mutex_lock(&dump_list_lock);
	if (!dumper->registered) {
		dumper->registered = true;
		dumper->next = nullptr;
		struct kmsg_dumper **p = &dump_list;
		while (*p)
			p = &(*p)->next;
		__atomic_store_n(p, dumper, __ATOMIC_RELEASE);
		err = 0;
	}
	printk_mutex_unlock(&dump_list_lock);
	local_irq_restore(flags);
	return err;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EINVAL;

	local_irq_save(flags);
	printk_mutex_lock(&dump_list_lock);
	if (dumper->registered) {
		dumper->registered = false;
		for (struct kmsg_dumper **p = &dump_list; *p; p = &(*p)->next) {
			if (*p == dumper) {
				__atomic_store_n(p, dumper->next, __ATOMIC_RELEASE);
				break;
			}
		}
		err = 0;
	}
	printk_mutex_unlock(&dump_list_lock);
	local_irq_restore(flags);
	printk_synchronize_rcu();
	return err;
}

void kmsg_dump_desc(enum kmsg_dump_reason reason, const char *desc)
{
	struct kmsg_dump_detail detail = {reason, desc};

	for (struct kmsg_dumper *d = __atomic_load_n(&dump_list, __ATOMIC_ACQUIRE); d;
	     d = __atomic_load_n(&d->next, __ATOMIC_ACQUIRE)) {
		int max_reason = d->max_reason;
		if (max_reason == KMSG_DUMP_UNDEF)
			max_reason = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
		if (reason > max_reason)
			continue;
		d->dump(d, &detail);
	}
}

void kmsg_dump_rewind(struct kmsg_dump_iter *iter)
{
	iter->cur_seq = latched_seq_read(&clear_seq);
	iter->next_seq = prb_next_seq(prb);
}

bool kmsg_dump_get_line(struct kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len)
{
	const u64 min_seq = latched_seq_read(&clear_seq);
	struct printk_info info;
	unsigned int line_count;
	struct printk_record r;
	size_t l = 0;
	bool ret = false;

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;
	prb_rec_init_rd(&r, &info, line, size);
	if (line) {
		if (!prb_read_valid(prb, iter->cur_seq, &r))
			goto out;
		l = record_print_text(&r, syslog, printk_time);
	} else {
		if (!prb_read_valid_info(prb, iter->cur_seq, &info, &line_count))
			goto out;
		l = get_record_print_text_size(&info, line_count, syslog, printk_time);
	}
	iter->cur_seq = r.info->seq + 1;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

bool kmsg_dump_get_buffer(struct kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out)
{
	const u64 min_seq = latched_seq_read(&clear_seq);
	struct printk_info info;
	struct printk_record r;
	const bool time = printk_time;
	size_t len = 0;
	bool ret = false;
	u64 seq;

	if (!buf || !size)
		goto out;
	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;
	if (prb_read_valid_info(prb, iter->cur_seq, &info, nullptr) && info.seq != iter->cur_seq)
		iter->cur_seq = info.seq;
	if (iter->cur_seq >= iter->next_seq)
		goto out;

	seq = find_first_fitting_seq(iter->cur_seq, iter->next_seq, size - 1, syslog, time);
	// When not even the newest record fits, it is returned cut short
	// rather than returning nothing for ever.
	if (seq >= iter->next_seq)
		seq = iter->next_seq - 1;
	{
		const u64 next_seq = seq;
		prb_rec_init_rd(&r, &info, buf, size);
		prb_for_each_record(seq, prb, seq, &r) {
			if (r.info->seq >= iter->next_seq)
				break;
			len += record_print_text(&r, syslog, time);
			prb_rec_init_rd(&r, &info, buf + len, size - len);
		}
		iter->next_seq = next_seq;
	}
	ret = true;
out:
	if (len_out)
		*len_out = len;
	return ret;
}
