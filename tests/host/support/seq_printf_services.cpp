// Formatted seq_file output for the host tests of the library: everything
// goes through the host's seq_write into a seq_sink.
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

// The text is formatted into a bounded buffer and handed to seq_write.
__weak void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	char buf[256];
	va_list args;

	va_start(args, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	seq_write(m, buf, n);
}

// Single characters, strings and numbers go through seq_write and seq_printf.
__weak void seq_putc(struct seq_file *m, char c)
{
	seq_write(m, &c, 1);
}

__weak void __seq_puts(struct seq_file *m, const char *s)
{
	seq_write(m, s, strlen(s));
}

__weak void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	if (delimiter && delimiter[0])
		__seq_puts(m, delimiter);
	seq_printf(m, "%llu", num);
}
