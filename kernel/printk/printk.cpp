// The kernel log as start-up needs it first: messages are formatted, kept
// in a buffer and written to every registered console; a console that
// registers late is given what was logged before it. The record ring,
// /dev/kmsg, syslog and console locking come with the full log.
#include <kavro/console.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {
// Messages below this level reach the consoles.
int console_loglevel = 7;
constexpr int default_message_loglevel = 4;

constexpr unsigned LOG_BUF_LEN = 1 << 16;
char log_buf[LOG_BUF_LEN];
unsigned log_len;

struct console *console_list;

void console_emit(const char *text, unsigned len)
{
	for (struct console *con = console_list; con; con = con->next)
		if ((con->flags & CON_ENABLED) && con->write)
			con->write(con, text, len);
}
} // namespace

struct console *early_console;

extern "C" int vprintk(const char *fmt, va_list args)
{
	char text[1024];
	int len = vscnprintf(text, sizeof(text), fmt, args);
	const char *body = text;
	int level = default_message_loglevel;

	// Leading level markers; a continuation marker keeps the line going.
	while (int c = printk_get_level(body)) {
		if (c != 'c')
			level = c - '0';
		body += 2;
		len -= 2;
	}
	if (level >= console_loglevel || len <= 0)
		return len > 0 ? len : 0;

	unsigned n = static_cast<unsigned>(len);
	if (n > LOG_BUF_LEN - log_len)
		n = LOG_BUF_LEN - log_len;
	memcpy(log_buf + log_len, body, n);
	log_len += n;
	console_emit(body, len);
	return len;
}

extern "C" int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

void register_console(struct console *con)
{
	if (con->index < 0)
		con->index = 0;
	con->flags |= CON_ENABLED;
	if (con->flags & CON_PRINTBUFFER)
		con->write(con, log_buf, log_len);
	con->next = console_list;
	console_list = con;
}

int unregister_console(struct console *con)
{
	for (struct console **p = &console_list; *p; p = &(*p)->next) {
		if (*p == con) {
			*p = con->next;
			con->flags &= ~CON_ENABLED;
			return 0;
		}
	}
	return -1;
}
