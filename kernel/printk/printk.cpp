// The write side of the kernel log: level markers, records in the ring,
// continuation lines, truncation, the hand-off to consoles and readers, and
// the sizing of the log at start-up.
#define pr_fmt(fmt) "printk: " fmt

#include <kavro/cmdline.h>
#include <kavro/cpu.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/math.h>
#include <kavro/preempt.h>
#include <kavro/ratelimit.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "internal.h"

int console_printk[4] = {7, 4, 1, 7};

bool printk_suppressed;
bool printk_time = true;
bool ignore_loglevel;
int printk_delay_msec;
bool printk_console_no_auto_verbose;

struct ratelimit_state printk_ratelimit_state = RATELIMIT_STATE_INIT(printk_ratelimit_state, 5 * 100, 10);

namespace {
constexpr u32 PRB_AVGBITS = 5; // 32 text bytes per descriptor on average
constexpr u32 LOG_BUF_SHIFT = 17;
constexpr u32 STATIC_LOG_BUF_LEN = 1u << LOG_BUF_SHIFT;
constexpr u32 STATIC_DESC_BITS = LOG_BUF_SHIFT - PRB_AVGBITS;
constexpr u32 STATIC_DESC_COUNT = 1u << STATIC_DESC_BITS;
constexpr u32 LOG_CPU_MAX_BUF_SHIFT = 12;
constexpr u32 MAX_LOG_TAKE_PART = 4;
constexpr char trunc_msg[] = "<truncated>";

// The static ring in its initial state, built at link time: every slot
// zero except the last descriptor (reusable, the first tail) and the
// sequence numbers that make the first record take slot 0 as number 0.
struct static_descs {
	struct prb_desc descs[STATIC_DESC_COUNT - 1];
	struct prb_desc last;
};
struct static_infos {
	struct printk_info first;
	struct printk_info rest[STATIC_DESC_COUNT - 1];
};
static_assert(__builtin_offsetof(static_descs, last) == (STATIC_DESC_COUNT - 1) * sizeof(prb_desc));
static_assert(__builtin_offsetof(static_infos, rest) == sizeof(printk_info));

char static_log_buf[STATIC_LOG_BUF_LEN] __attribute__((aligned(4)));
static_descs static_desc_array = {
	{}, {prb_desc_sv(prb_initial_id(STATIC_DESC_BITS), desc_reusable), {PRB_FAILED_LPOS, PRB_FAILED_LPOS}}};
static_infos static_info_array = {{0ULL - STATIC_DESC_COUNT}, {}};

struct printk_ringbuffer printk_rb_dynamic;
u32 new_log_buf_len;
bool percpu_data_ready;

// Nesting of the store path per processor and context (normal, NMI).
u8 printk_count_early[2];
u8 printk_count[NR_CPUS][2];
// Sections where this processor must not call legacy consoles.
int printk_deferred_depth[NR_CPUS];
// Work for wake_up_klogd_work_func, per processor.
int printk_pending[NR_CPUS];


unsigned int this_cpu() { return smp_processor_id() % NR_CPUS; }

u8 *recursion_counter()
{
	const int ctx = in_nmi() ? 1 : 0;
	if (!percpu_data_ready)
		return &printk_count_early[ctx];
	return &printk_count[this_cpu()][ctx];
}

// Takes the recursion counter with interrupts off; false when this
// context is already four calls deep.
bool printk_enter_irqsave(u8 **counter, unsigned long *flags)
{
	local_irq_save(*flags);
	*counter = recursion_counter();
	if (**counter > 3) {
		local_irq_restore(*flags);
		return false;
	}
	(**counter)++;
	return true;
}

void printk_exit_irqrestore(u8 *counter, unsigned long flags)
{
	(*counter)--;
	local_irq_restore(flags);
}

// Formats into the record; drops the closing newline (setting the flag)
// and, for kernel messages, the level markers.
u16 printk_sprint(char *text, u16 size, int facility, u8 *flags, const char *fmt, va_list args)
{
	u16 text_len = static_cast<u16>(vscnprintf(text, size, fmt, args));

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		*flags |= LOG_NEWLINE;
	}
	if (facility == 0) {
		u16 prefix_len = static_cast<u16>(printk_parse_prefix(text, nullptr, nullptr));
		if (prefix_len) {
			if (prefix_len > text_len)
				prefix_len = text_len;
			text_len -= prefix_len;
			memmove(text, text + prefix_len, text_len);
		}
	}
	return text_len;
}

void truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
	const u32 max_text_len = log_buf_len / MAX_LOG_TAKE_PART;
	if (*text_len > max_text_len)
		*text_len = static_cast<u16>(max_text_len);
	*trunc_msg_len = sizeof(trunc_msg) - 1;
	if (*text_len >= *trunc_msg_len)
		*text_len -= *trunc_msg_len;
	else
		*trunc_msg_len = 0;
}

void printk_delay(int level)
{
	if (level == LOGLEVEL_SCHED)
		return;
	for (int m = __atomic_load_n(&printk_delay_msec, __ATOMIC_RELAXED); m > 0; m--)
		mdelay(1);
}

// Copies one record of the static ring into the dynamic one.
unsigned int add_to_rb(struct printk_ringbuffer *rb, struct printk_record *r)
{
	struct prb_reserved_entry e;
	struct printk_record dest;

	prb_rec_init_wr(&dest, r->info->text_len);
	if (!prb_reserve(&e, rb, &dest))
		return 0;
	memcpy(dest.text_buf, r->text_buf, r->info->text_len);
	dest.info->text_len = r->info->text_len;
	dest.info->facility = r->info->facility;
	dest.info->level = r->info->level;
	dest.info->flags = r->info->flags;
	dest.info->ts_nsec = r->info->ts_nsec;
	dest.info->caller_id = r->info->caller_id;
	dest.info->dev_info = r->info->dev_info;
	prb_final_commit(&e);
	return prb_record_text_space(&e);
}

void log_buf_add_cpu()
{
	const unsigned int possible = printk_possible_cpus();
	if (possible <= 1)
		return;
	const u32 cpu_extra = (possible - 1) * (1u << LOG_CPU_MAX_BUF_SHIFT);
	if (cpu_extra <= STATIC_LOG_BUF_LEN / 2)
		return;
	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 1 << LOG_CPU_MAX_BUF_SHIFT);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", STATIC_LOG_BUF_LEN);
	const u32 size = roundup_pow_of_two(STATIC_LOG_BUF_LEN + cpu_extra);
	if (size > log_buf_len)
		new_log_buf_len = size;
}


char setup_text_buf[PRINTKRB_RECORD_MAX];

int ignore_loglevel_setup(char *)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
} // namespace

struct printk_ringbuffer printk_rb_static = {
	{STATIC_DESC_BITS, static_desc_array.descs, &static_info_array.first, prb_initial_id(STATIC_DESC_BITS),
	 prb_initial_id(STATIC_DESC_BITS), 0},
	{LOG_BUF_SHIFT, static_log_buf, prb_initial_lpos(LOG_BUF_SHIFT), prb_initial_lpos(LOG_BUF_SHIFT)},
	0};
struct printk_ringbuffer *prb = &printk_rb_static;
struct console *early_console;
char *log_buf = static_log_buf;
u32 log_buf_len = STATIC_LOG_BUF_LEN;

char *log_buf_addr_get() { return log_buf; }
u32 log_buf_len_get() { return log_buf_len; }
bool printk_percpu_data_ready() { return percpu_data_ready; }

u32 printk_caller_id()
{
	if (!in_hardirq() && !in_nmi() && !in_serving_softirq())
		return static_cast<u32>(task_pid_nr_current());
	return 0x80000000u + static_cast<u32>(raw_smp_processor_id());
}

int printk_parse_prefix(const char *text, int *level, u8 *flags)
{
	int prefix_len = 0;

	while (*text) {
		const int kern_level = printk_get_level(text);
		if (!kern_level)
			break;
		if (kern_level == 'c') {
			if (flags)
				*flags |= LOG_CONT;
		} else if (level && *level == LOGLEVEL_DEFAULT) {
			*level = kern_level - '0';
		}
		prefix_len += 2;
		text += 2;
	}
	return prefix_len;
}

void __printk_safe_enter() { __atomic_fetch_add(&printk_deferred_depth[this_cpu()], 1, __ATOMIC_RELAXED); }
void __printk_safe_exit() { __atomic_fetch_sub(&printk_deferred_depth[this_cpu()], 1, __ATOMIC_RELAXED); }
void __printk_deferred_enter() { __printk_safe_enter(); }
void __printk_deferred_exit() { __printk_safe_exit(); }

bool is_printk_legacy_deferred()
{
	return __atomic_load_n(&printk_deferred_depth[this_cpu()], __ATOMIC_RELAXED) != 0 || in_nmi() ||
	       is_printk_cpu_sync_owner();
}

int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
		  va_list args)
{
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned long irqflags;
	u8 *recursion;
	u16 trunc_msg_len = 0;
	u8 flags = 0;
	int ret = 0;
	va_list args2;
	char prefix_buf[8];

	const u64 ts_nsec = printk_clock();
	const u32 caller_id = printk_caller_id();

	if (!printk_enter_irqsave(&recursion, &irqflags))
		return 0;

	// Formatted once to learn the length and see the leading markers.
	va_copy(args2, args);
	u32 size = static_cast<u32>(vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2)) + 1;
	va_end(args2);
	if (size > PRINTKRB_RECORD_MAX)
		size = PRINTKRB_RECORD_MAX;
	u16 reserve_size = static_cast<u16>(size);

	if (facility == 0)
		printk_parse_prefix(prefix_buf, &level, &flags);
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	if (dev_info)
		flags |= LOG_NEWLINE;

	if (flags & LOG_CONT) {
		prb_rec_init_wr(&r, reserve_size);
		if (prb_reserve_in_last(&e, prb, &r, caller_id, PRINTKRB_RECORD_MAX)) {
			const u16 text_len =
				printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility, &flags, fmt, args);
			r.info->text_len += text_len;
			if (flags & LOG_NEWLINE) {
				r.info->flags |= LOG_NEWLINE;
				prb_final_commit(&e);
			} else {
				prb_commit(&e);
			}
			ret = text_len;
			goto out;
		}
	}

	prb_rec_init_wr(&r, reserve_size);
	if (!prb_reserve(&e, prb, &r)) {
		truncate_msg(&reserve_size, &trunc_msg_len);
		prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
		if (!prb_reserve(&e, prb, &r))
			goto out;
	}
	{
		const u16 text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &flags, fmt, args);
		if (trunc_msg_len)
			memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
		r.info->text_len = text_len + trunc_msg_len;
		r.info->facility = static_cast<u8>(facility);
		r.info->level = level & 7;
		r.info->flags = flags & 0x1f;
		r.info->ts_nsec = ts_nsec;
		r.info->caller_id = caller_id;
		if (dev_info)
			memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));
		if (flags & LOG_NEWLINE)
			prb_final_commit(&e);
		else
			prb_commit(&e);
		ret = text_len + trunc_msg_len;
	}
out:
	printk_exit_irqrestore(recursion, irqflags);
	return ret;
}

extern "C" int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
			    va_list args)
{
	bool legacy_direct, legacy_offload;

	if (__atomic_load_n(&printk_suppressed, __ATOMIC_RELAXED))
		return 0;
	if (panic_on_other_cpu() && !panic_collecting_backtraces())
		return 0;

	console_flush_type_legacy(&legacy_direct, &legacy_offload);
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		legacy_offload |= legacy_direct;
		legacy_direct = false;
	}
	printk_delay(level);

	const int printed_len = vprintk_store(facility, level, dev_info, fmt, args);

	if (legacy_direct) {
		preempt_disable();
		if (console_trylock_spinning())
			console_unlock();
		preempt_enable();
	}
	if (legacy_offload)
		defer_console_output();
	else
		wake_up_klogd();
	return printed_len;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }
int vprintk_deferred(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args); }

void printk_queue_pending(int bits, bool only_with_sleepers)
{
	if (!percpu_data_ready)
		return;
	if (only_with_sleepers) {
		smp_mb();
		if (!printk_readers_waiting())
			return;
	}
	preempt_disable();
	__atomic_fetch_or(&printk_pending[this_cpu()], bits, __ATOMIC_RELAXED);
	printk_irq_work_queue();
	preempt_enable();
}

void defer_console_output() { printk_queue_pending(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT, false); }

void wake_up_klogd_work_func()
{
	const int pending = __atomic_exchange_n(&printk_pending[this_cpu()], 0, __ATOMIC_RELAXED);

	if (pending & PRINTK_PENDING_OUTPUT) {
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		printk_wake_readers();
}

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	const unsigned long now = printk_jiffies();
	const unsigned long interval = (interval_msecs + 9) / 10; // 100 jiffies a second

	if (*caller_jiffies && now - *caller_jiffies <= interval)
		return false;
	*caller_jiffies = now;
	return true;
}

void console_verbose_raise()
{
	if (console_loglevel && !printk_console_no_auto_verbose)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

int log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	unsigned long long size = memparse(str, &str);
	if (size > (1ULL << 31)) {
		pr_warn("log_buf over 2G is not supported.\n");
		size = 1ULL << 31;
	}
	if (size) {
		const u64 rounded = size <= 1 ? 1 : 1ULL << (64 - __builtin_clzll(size - 1));
		if (rounded > log_buf_len)
			new_log_buf_len = static_cast<u32>(rounded);
	}
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);
early_param("ignore_loglevel", ignore_loglevel_setup);

void setup_log_buf(int early)
{
	struct printk_info info;
	struct printk_record r;
	unsigned long flags;
	u64 seq;

	if (!early)
		percpu_data_ready = true;
	if (log_buf != static_log_buf)
		return;
	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len) {
		if (!early)
			pr_info("log_buf_len: %u bytes\n", log_buf_len);
		return;
	}

	const u32 new_len = new_log_buf_len;
	const u32 descs_count = new_len >> PRB_AVGBITS;
	if (descs_count == 0) {
		pr_err("new_log_buf_len: %lu too small\n", static_cast<unsigned long>(new_len));
		new_log_buf_len = 0;
		return;
	}
	char *new_buf = static_cast<char *>(printk_early_alloc(new_len));
	if (!new_buf) {
		pr_err("log_buf_len: %lu text bytes not available\n", static_cast<unsigned long>(new_len));
		new_log_buf_len = 0;
		return;
	}
	const size_t descs_size = descs_count * sizeof(struct prb_desc);
	auto *new_descs = static_cast<struct prb_desc *>(printk_early_alloc(descs_size));
	if (!new_descs) {
		pr_err("log_buf_len: %zu desc bytes not available\n", descs_size);
		printk_early_free(new_buf, new_len);
		new_log_buf_len = 0;
		return;
	}
	const size_t infos_size = descs_count * sizeof(struct printk_info);
	auto *new_infos = static_cast<struct printk_info *>(printk_early_alloc(infos_size));
	if (!new_infos) {
		pr_err("log_buf_len: %zu info bytes not available\n", infos_size);
		printk_early_free(new_descs, descs_size);
		printk_early_free(new_buf, new_len);
		new_log_buf_len = 0;
		return;
	}

	prb_rec_init_rd(&r, &info, setup_text_buf, sizeof(setup_text_buf));
	prb_init(&printk_rb_dynamic, new_buf, ilog2(new_len), new_descs, ilog2(descs_count), new_infos);

	local_irq_save(flags);
	log_buf_len = new_len;
	log_buf = new_buf;
	new_log_buf_len = 0;
	unsigned int free = STATIC_LOG_BUF_LEN;
	prb_for_each_record(0, &printk_rb_static, seq, &r) {
		if (info.text_len > sizeof(setup_text_buf))
			info.text_len = sizeof(setup_text_buf);
		const unsigned int used = add_to_rb(&printk_rb_dynamic, &r);
		free = used > free ? 0 : free - used;
	}
	prb = &printk_rb_dynamic;
	local_irq_restore(flags);

	// Records stored meanwhile (from NMI context) follow.
	prb_for_each_record(seq, &printk_rb_static, seq, &r) {
		if (info.text_len > sizeof(setup_text_buf))
			info.text_len = sizeof(setup_text_buf);
		const unsigned int used = add_to_rb(&printk_rb_dynamic, &r);
		free = used > free ? 0 : free - used;
	}
	const u64 next = prb_next_seq(&printk_rb_static);
	if (seq != next)
		pr_err("dropped %llu messages\n", next - seq);
	pr_info("log_buf_len: %u bytes\n", log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free, static_cast<unsigned>((free * 100ULL) / STATIC_LOG_BUF_LEN));
}

// Writes straight to the early console, bypassing the log.
void early_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;

	if (!early_console)
		return;
	va_start(ap, fmt);
	const int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, n);
}

// The ring's layout for crash-dump tools.
void log_buf_vmcoreinfo_setup()
{
#define SYM(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, reinterpret_cast<unsigned long>(&name))
#define SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, static_cast<unsigned long>(sizeof(struct name)))
#define OFF(name, field)                                                                 \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field,                      \
			      static_cast<unsigned long>(__builtin_offsetof(struct name, field)))
#define LEN(name, value) vmcoreinfo_append_str("LENGTH(%s)=%lu\n", name, static_cast<unsigned long>(value))
	SYM(prb);
	SYM(printk_rb_static);
	SYM(clear_seq);
	SIZE(printk_ringbuffer);
	OFF(printk_ringbuffer, desc_ring);
	OFF(printk_ringbuffer, text_data_ring);
	OFF(printk_ringbuffer, fail);
	SIZE(prb_desc_ring);
	OFF(prb_desc_ring, count_bits);
	OFF(prb_desc_ring, descs);
	OFF(prb_desc_ring, infos);
	OFF(prb_desc_ring, head_id);
	OFF(prb_desc_ring, tail_id);
	SIZE(prb_desc);
	OFF(prb_desc, state_var);
	OFF(prb_desc, text_blk_lpos);
	SIZE(prb_data_blk_lpos);
	OFF(prb_data_blk_lpos, begin);
	OFF(prb_data_blk_lpos, next);
	SIZE(printk_info);
	OFF(printk_info, seq);
	OFF(printk_info, ts_nsec);
	OFF(printk_info, text_len);
	OFF(printk_info, caller_id);
	OFF(printk_info, dev_info);
	SIZE(dev_printk_info);
	OFF(dev_printk_info, subsystem);
	LEN("printk_info_subsystem", sizeof(dev_printk_info{}.subsystem));
	OFF(dev_printk_info, device);
	LEN("printk_info_device", sizeof(dev_printk_info{}.device));
	SIZE(prb_data_ring);
	OFF(prb_data_ring, size_bits);
	OFF(prb_data_ring, data);
	OFF(prb_data_ring, head_lpos);
	OFF(prb_data_ring, tail_lpos);
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "atomic_long_t", 4UL);
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "atomic_long_t", "counter", 0UL);
	SIZE(latched_seq);
	OFF(latched_seq, val);
#undef SYM
#undef SIZE
#undef OFF
#undef LEN
}
