// The random-number generator.
//
// Entropy sources hash their bytes into one input pool (BLAKE2s). Once 256
// bits have been credited, the root key is drawn from the pool and the
// generator counts as ready; from then on the root key is redrawn every
// reseed interval. Output is ChaCha20 under a per-processor key derived from
// the root key; every key is replaced right after use (fast key erasure).
// Small integers come from per-processor batches of 96 bytes.
#define MODULE_PARAM_PREFIX "random."

#include "random_mix.h"

#include <crypto/blake2s.h>
#include <crypto/chacha.h>
#include <kavro/atomic.h>
#include <kavro/blkdev.h>
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/container_of.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/jump_label.h>
#include <kavro/kstrtox.h>
#include <kavro/kthread.h>
#include <kavro/ktime.h>
#include <kavro/moduleparam.h>
#include <kavro/notifier.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/poll.h>
#include <kavro/random.h>
#include <kavro/read_write.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/suspend.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/utsname.h>
#include <kavro/uuid.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include <x86/cpufeature.h>
#include <x86/irq.h>
#include <x86/ptrace.h>
#include <x86/tsc.h>
#include <x86/syscall.h>

namespace {

// ---- State ----

enum crng_seed_state_t : u32 {
	SEED_EMPTY = 0, // nothing extracted yet
	SEED_EARLY = 1, // root key drawn once from at least 128 credited bits
	SEED_READY = 2, // root key drawn from 256 credited bits
};

constexpr unsigned int POOL_BITS = BLAKE2S_HASH_SIZE * 8;
constexpr unsigned int POOL_READY_BITS = POOL_BITS;
constexpr unsigned int POOL_EARLY_BITS = POOL_READY_BITS / 2;
constexpr unsigned long CRNG_RESEED_INTERVAL = 60 * HZ;

struct entropy_pool {
	struct blake2s_state hash;
	spinlock_t lock;
	unsigned int credited_bits;
};

// The plain BLAKE2s-256 initial state.
constinit struct entropy_pool input_pool = {
	{{BLAKE2S_IV[0] ^ (0x01010000 | BLAKE2S_HASH_SIZE), BLAKE2S_IV[1], BLAKE2S_IV[2], BLAKE2S_IV[3],
	  BLAKE2S_IV[4], BLAKE2S_IV[5], BLAKE2S_IV[6], BLAKE2S_IV[7]},
	 {0, 0},
	 {0, 0},
	 {},
	 0,
	 BLAKE2S_HASH_SIZE},
	__SPIN_LOCK_UNLOCKED(input_pool.lock),
	0,
};

u32 crng_seed_state = SEED_EMPTY;

struct crng_root_t {
	u8 key[CHACHA_KEY_SIZE];
	unsigned long epoch;
	spinlock_t lock;
};
constinit struct crng_root_t crng_root = {{}, 0, __SPIN_LOCK_UNLOCKED(crng_root.lock)};

struct crng_percpu_t {
	u8 key[CHACHA_KEY_SIZE];
	unsigned long epoch;
};
// The epoch no root ever has: the first use derives a key.
constexpr unsigned long EPOCH_NONE = 0xffffffffUL;
DEFINE_PER_CPU(struct crng_percpu_t, crng_percpu) = {{}, EPOCH_NONE};

// 96 bytes of generator output handed out one element at a time.
template <typename T>
struct random_batch {
	static constexpr unsigned int ELEMENTS = 96 / sizeof(T);
	T entropy[ELEMENTS];
	unsigned long epoch;
	unsigned int next_index; // past the end: empty
};
constexpr unsigned int BATCH_EMPTY = 0xffffffffU;
DEFINE_PER_CPU(random_batch<u8>, batched_entropy_u8) = {{}, 0, BATCH_EMPTY};
DEFINE_PER_CPU(random_batch<u16>, batched_entropy_u16) = {{}, 0, BATCH_EMPTY};
DEFINE_PER_CPU(random_batch<u32>, batched_entropy_u32) = {{}, 0, BATCH_EMPTY};
DEFINE_PER_CPU(random_batch<u64>, batched_entropy_u64) = {{}, 0, BATCH_EMPTY};

void mix_interrupt_randomness(struct timer_list *timer);

// Interrupt timing gathered per processor and flushed into the pool at most
// once a second or every 1024 interrupts.
struct irq_mix_pool {
	u32 w[4];
	unsigned long last_flush;
	unsigned int event_count; // bit 31: a flush is pending
	struct timer_list mix;
};
constexpr unsigned int MIX_INFLIGHT = 1U << 31;
DEFINE_PER_CPU(struct irq_mix_pool, irq_randomness) = {
	{0, 0, 0x6c796765U, 0x74656462U}, 0, 0, {{}, 0, mix_interrupt_randomness, 0}};

DEFINE_STATIC_KEY_FALSE(crng_ready_flag);
bool reseed_early_phase = true;

void crng_reseed(struct work_item *work);
void crng_set_ready(struct work_item *work);

// Set up by random_init_early, before anything can queue them.
struct delayed_work_item reseed_work;
struct work_item ready_flag_work;

DECLARE_WAIT_QUEUE_HEAD(crng_ready_waitq);
struct fasync_struct *random_fasync_list;

// Registration and the ready call both run under rng_ready_lock, so that a
// callback registered as the generator becomes ready runs exactly once.
RAW_NOTIFIER_HEAD(rng_ready_chain);
DEFINE_SPINLOCK(rng_ready_lock);

int urandom_warning_budget = 10;
DEFINE_RATELIMIT_STATE(urandom_warning_limit, HZ, 3);
int ratelimit_disable;

u8 boot_uuid[16];
DEFINE_SPINLOCK(boot_uuid_lock);

u8 input_last_value;
struct timing_state input_timing_state = {RANDOM_INITIAL_JIFFIES, 0, 0};

bool trust_cpu = true;
bool trust_bootloader = true;

// ---- Processor sources ----

inline u32 random_get_entropy(void)
{
	return static_cast<u32>(rdtsc());
}

// RDRAND (ModR/M 0xf0) or RDSEED (0xf8) into %eax: false when the
// processor had no value ready.
template <u8 MODRM>
bool rd_word(u32 *v)
{
	bool ok;

	asm volatile(".byte 0x0f, 0xc7, %c2\n\t"
		     "setc %1"
		     : "=a"(*v), "=qm"(ok)
		     : "i"(MODRM));
	return ok;
}

// One RDSEED attempt if the processor has it, else up to ten RDRAND.
bool arch_seed_word(u32 *v)
{
	if (boot_cpu_has(X86_FEATURE_RDSEED) && rd_word<0xf8>(v))
		return true;
	if (boot_cpu_has(X86_FEATURE_RDRAND))
		for (int i = 0; i < 10; i++)
			if (rd_word<0xf0>(v))
				return true;
	return false;
}

// ---- The ready test ----

inline bool crng_ready(void)
{
	return static_branch_likely(&crng_ready_flag) || READ_ONCE(crng_seed_state) >= SEED_READY;
}

// ---- The input pool ----

void _mix_pool_bytes(const void *buf, size_t len)
{
	blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

void mix_pool_bytes(const void *buf, size_t len)
{
	unsigned long flags;

	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(buf, len);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

// 32 bytes drawn from the pool, which is keyed afresh each time.
void extract_entropy(u8 out[32])
{
	struct extract_block block = {};
	u8 seed[BLAKE2S_HASH_SIZE];
	unsigned long flags;

	for (u32 &word : block.rdseed)
		if (!arch_seed_word(&word))
			word = random_get_entropy();

	spin_lock_irqsave(&input_pool.lock, flags);
	random_pool_rekey(&input_pool.hash, seed, &block);
	spin_unlock_irqrestore(&input_pool.lock, flags);

	random_pool_output(seed, &block, out);
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

unsigned long crng_reseed_interval(void)
{
	if (READ_ONCE(reseed_early_phase))
		return random_reseed_interval(&reseed_early_phase, ktime_get_seconds());
	return CRNG_RESEED_INTERVAL;
}

void crng_reseed(struct work_item *work)
{
	u8 key[CHACHA_KEY_SIZE];
	unsigned long flags;

	// Rearms itself for the life of the system.
	if (system_unbound_wq)
		queue_delayed_work(system_unbound_wq, &reseed_work, crng_reseed_interval());

	extract_entropy(key);

	spin_lock_irqsave(&crng_root.lock, flags);
	memcpy(crng_root.key, key, sizeof(crng_root.key));
	// The epoch no per-processor key can have is skipped.
	unsigned long next = crng_root.epoch + 1;
	if (next == EPOCH_NONE)
		next++;
	WRITE_ONCE(crng_root.epoch, next);
	if (!crng_ready())
		WRITE_ONCE(crng_seed_state, SEED_READY);
	spin_unlock_irqrestore(&crng_root.lock, flags);
	memzero_explicit(key, sizeof(key));
}

void crng_set_ready(struct work_item *work)
{
	static_key_enable(&crng_ready_flag);
}

// The ChaCha state and the first random_data_len (at most 32) bytes of one
// request.
void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data, size_t random_data_len)
{
	unsigned long flags;

	BUG_ON(random_data_len > 32);

	if (!crng_ready()) {
		spin_lock_irqsave(&crng_root.lock, flags);
		if (!crng_ready()) {
			if (READ_ONCE(crng_seed_state) == SEED_EMPTY)
				extract_entropy(crng_root.key);
			crng_fast_key_erasure(crng_root.key, chacha_state, random_data, random_data_len);
			spin_unlock_irqrestore(&crng_root.lock, flags);
			return;
		}
		spin_unlock_irqrestore(&crng_root.lock, flags);
	}

	local_irq_save(flags);
	struct crng_percpu_t *crng = this_cpu_ptr(&crng_percpu);
	if (unlikely(crng->epoch != READ_ONCE(crng_root.epoch))) {
		spin_lock(&crng_root.lock);
		crng_fast_key_erasure(crng_root.key, chacha_state, crng->key, sizeof(crng->key));
		crng->epoch = crng_root.epoch;
		spin_unlock(&crng_root.lock);
	}
	crng_fast_key_erasure(crng->key, chacha_state, random_data, random_data_len);
	local_irq_restore(flags);
}

void _get_random_bytes(void *buf, size_t len)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 tmp[CHACHA_BLOCK_SIZE];
	u8 *p = static_cast<u8 *>(buf);

	if (!len)
		return;

	const size_t first = len < 32 ? len : 32;
	crng_make_state(chacha_state, p, first);
	len -= first;
	p += first;

	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			chacha_block_generic(chacha_state, tmp, 20);
			memcpy(p, tmp, len);
			memzero_explicit(tmp, sizeof(tmp));
			break;
		}
		chacha_block_generic(chacha_state, p, 20);
		// The 32-bit block counter carries into the next word.
		if (chacha_state[12] == 0)
			++chacha_state[13];
		len -= CHACHA_BLOCK_SIZE;
		p += CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(chacha_state, sizeof(chacha_state));
}

// Bytes for a user buffer: the 32 fresh bytes become the key of the
// stream, which starts at block counter 1.
ssize_t get_random_bytes_user(struct iov_iter *iter)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (unlikely(!iov_iter_count(iter)))
		return 0;

	crng_make_state(chacha_state, reinterpret_cast<u8 *>(&chacha_state[4]), CHACHA_KEY_SIZE);
	if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
		ret = _copy_to_iter(&chacha_state[4], CHACHA_KEY_SIZE, iter);
		goto out_zero_chacha;
	}

	for (;;) {
		chacha_block_generic(chacha_state, block, 20);
		if (unlikely(chacha_state[12] == 0))
			++chacha_state[13];

		copied = _copy_to_iter(block, sizeof(block), iter);
		ret += copied;
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;

		static_assert(4096 % sizeof(block) == 0);
		if (ret % 4096 == 0) {
			if (signal_pending(current))
				break;
			cond_resched();
		}
	}
	memzero_explicit(block, sizeof(block));
out_zero_chacha:
	memzero_explicit(chacha_state, sizeof(chacha_state));
	return ret ? static_cast<ssize_t>(ret) : -EFAULT;
}

// One element from this processor's batch of that width.
template <typename T>
T get_random_batched(random_batch<T> *batches)
{
	T ret;
	unsigned long flags;

	if (!crng_ready()) {
		_get_random_bytes(&ret, sizeof(ret));
		return ret;
	}

	local_irq_save(flags);
	random_batch<T> *batch = this_cpu_ptr(batches);
	const unsigned long epoch = READ_ONCE(crng_root.epoch);
	if (batch->next_index >= random_batch<T>::ELEMENTS || batch->epoch != epoch) {
		_get_random_bytes(batch->entropy, sizeof(batch->entropy));
		batch->epoch = epoch;
		batch->next_index = 0;
	}
	ret = batch->entropy[batch->next_index];
	batch->entropy[batch->next_index] = 0;
	batch->next_index++;
	local_irq_restore(flags);
	return ret;
}

// ---- Credit ----

void urandom_report_missed(void);

void _credit_init_bits(size_t bits)
{
	unsigned int add, orig, next;

	if (!bits)
		return;
	add = bits < POOL_BITS ? static_cast<unsigned int>(bits) : POOL_BITS;
	orig = READ_ONCE(input_pool.credited_bits);
	do {
		next = orig + add < POOL_BITS ? orig + add : POOL_BITS;
	} while (!__atomic_compare_exchange_n(&input_pool.credited_bits, &orig, next, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));

	if (orig < POOL_READY_BITS && next >= POOL_READY_BITS) {
		crng_reseed(nullptr);
		if (static_key_initialized && system_unbound_wq)
			queue_work(system_unbound_wq, &ready_flag_work);
		unsigned long flags;

		spin_lock_irqsave(&rng_ready_lock, flags);
		raw_notifier_call_chain(&rng_ready_chain, 0, nullptr);
		spin_unlock_irqrestore(&rng_ready_lock, flags);
		wake_up_interruptible(&crng_ready_waitq);
		kill_fasync(&random_fasync_list, SIGIO, POLL_IN);
		pr_notice("random: crng init done\n");
		urandom_report_missed();
	} else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
		unsigned long flags;

		spin_lock_irqsave(&crng_root.lock, flags);
		if (crng_seed_state == SEED_EMPTY) {
			extract_entropy(crng_root.key);
			WRITE_ONCE(crng_seed_state, SEED_EARLY);
		}
		spin_unlock_irqrestore(&crng_root.lock, flags);
	}
}

inline void credit_init_bits(size_t bits)
{
	if (!crng_ready())
		_credit_init_bits(bits);
}

void urandom_report_missed(void)
{
	if (urandom_warning_limit.suppressed) {
		pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n",
			  urandom_warning_limit.suppressed);
		urandom_warning_limit.suppressed = 0;
	}
}

// ---- Event sources ----

void fast_mix(struct irq_mix_pool *pool, u32 c, u32 v)
{
	random_fast_mix(pool->w, c, v);
}

void mix_interrupt_randomness(struct timer_list *timer)
{
	struct irq_mix_pool *fast_pool = container_of(timer, struct irq_mix_pool, mix);
	u32 pool[2];
	unsigned int count;
	unsigned long flags;

	local_irq_save(flags);
	// A timer that ran on another processor has nothing of its own to flush.
	if (fast_pool != this_cpu_ptr(&irq_randomness)) {
		local_irq_restore(flags);
		return;
	}
	memcpy(pool, fast_pool->w, sizeof(pool));
	count = __atomic_exchange_n(&fast_pool->event_count, 0U, __ATOMIC_RELAXED);
	fast_pool->last_flush = jiffies;
	local_irq_restore(flags);

	mix_pool_bytes(pool, sizeof(pool));
	credit_init_bits(random_flush_credit(count));
	memzero_explicit(pool, sizeof(pool));
}

void add_timer_randomness(struct timing_state *state, unsigned int num)
{
	const u32 entropy = random_get_entropy();
	const unsigned long now = jiffies;

	if (in_hardirq()) {
		fast_mix(this_cpu_ptr(&irq_randomness), entropy, num);
	} else {
		unsigned long flags;

		spin_lock_irqsave(&input_pool.lock, flags);
		_mix_pool_bytes(&entropy, sizeof(entropy));
		_mix_pool_bytes(&num, sizeof(num));
		spin_unlock_irqrestore(&input_pool.lock, flags);
	}

	if (crng_ready())
		return;

	const unsigned int bits = random_timing_bits(state, now);
	if (in_hardirq()) {
		// The interrupt that brought this event adds the last one.
		const unsigned int events = bits * 64 > 1 ? bits * 64 : 1;
		this_cpu_ptr(&irq_randomness)->event_count += events - 1;
	} else {
		_credit_init_bits(bits);
	}
}

// ---- Jitter ----

struct entropy_timer_state {
	unsigned long entropy;
	struct timer_list timer;
	atomic_t samples;
	unsigned int samples_per_bit;
};

void entropy_timer(struct timer_list *timer)
{
	struct entropy_timer_state *state = container_of(timer, struct entropy_timer_state, timer);
	const u32 now = random_get_entropy();

	mix_pool_bytes(&now, sizeof(now));
	if (static_cast<unsigned int>(atomic_inc_return(&state->samples)) % state->samples_per_bit == 0)
		credit_init_bits(1);
}

// Timer jitter against the cycle counter, while the generator is not ready.
void try_to_generate_entropy(void)
{
	enum { NUM_TRIAL_SAMPLES = 8192, MAX_SAMPLES_PER_BIT = 6 };
	struct entropy_timer_state stack = {};
	unsigned int i, num_different = 0;
	unsigned long last = random_get_entropy();
	int cpu = -1;

	for (i = 0; i < NUM_TRIAL_SAMPLES - 1; i++) {
		stack.entropy = random_get_entropy();
		if (stack.entropy != last)
			num_different++;
		last = stack.entropy;
	}
	stack.samples_per_bit = (NUM_TRIAL_SAMPLES + num_different) / (num_different + 1);
	if (stack.samples_per_bit > MAX_SAMPLES_PER_BIT)
		return;

	atomic_set(&stack.samples, 0);
	timer_setup(&stack.timer, entropy_timer, 0);
	while (!crng_ready() && !signal_pending(current)) {
		if (!timer_pending(&stack.timer) && try_to_del_timer_sync(&stack.timer) >= 0) {
			const unsigned int num_cpus = num_online_cpus();
			const int this_cpu = static_cast<int>(smp_processor_id());

			// Round-robin over the online processors, this one
			// skipped when there are others.
			cpu = cpumask_next(cpu, cpu_online_mask);
			if (static_cast<unsigned int>(cpu) >= nr_cpu_ids)
				cpu = cpumask_first(cpu_online_mask);
			if (cpu == this_cpu && num_cpus > 1) {
				cpu = cpumask_next(cpu, cpu_online_mask);
				if (static_cast<unsigned int>(cpu) >= nr_cpu_ids)
					cpu = cpumask_first(cpu_online_mask);
			}
			stack.timer.expires = jiffies;
			add_timer_on(&stack.timer, cpu);
		}

		mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
		schedule();
		stack.entropy = random_get_entropy();
	}
	mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
	timer_delete_sync(&stack.timer);
}

// ---- Boot parameters ----

int __init parse_trust_cpu(char *arg)
{
	return kstrtobool(arg, &trust_cpu);
}
early_param("random.trust_cpu", parse_trust_cpu);

int __init parse_trust_bootloader(char *arg)
{
	return kstrtobool(arg, &trust_bootloader);
}
early_param("random.trust_bootloader", parse_trust_bootloader);

module_param_named(ratelimit_disable, ratelimit_disable, int, 0644);

int random_pm_notification(struct notifier_entry *nb, unsigned long action, void *data)
{
	unsigned long flags;
	const ktime_t stamps[3] = {ktime_get(), ktime_get_boottime(), ktime_get_real()};
	const u32 entropy = random_get_entropy();

	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(&action, sizeof(action));
	_mix_pool_bytes(stamps, sizeof(stamps));
	_mix_pool_bytes(&entropy, sizeof(entropy));
	spin_unlock_irqrestore(&input_pool.lock, flags);

	if (crng_ready() && (action == PM_POST_SUSPEND || action == PM_RESTORE_PREPARE)) {
		crng_reseed(nullptr);
		pr_notice("random: crng reseeded on system resumption\n");
	}
	return 0;
}

struct notifier_entry pm_notifier = {random_pm_notification, nullptr, 0};

// ---- Sysctls ----

int proc_do_rointvec(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	return write ? 0 : proc_dointvec(table, 0, buf, lenp, ppos);
}

// "boot_id" is made once; "uuid" anew on every read. Both are read-only.
int proc_do_uuid(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	u8 tmp_uuid[UUID_SIZE], *uuid;
	char uuid_string[UUID_STRING_LEN + 1];
	struct ctl_table fake_table = {};
	unsigned long flags;

	if (write)
		return -EPERM;

	uuid = static_cast<u8 *>(table->data);
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		spin_lock_irqsave(&boot_uuid_lock, flags);
		if (!uuid[8])
			generate_random_uuid(uuid);
		spin_unlock_irqrestore(&boot_uuid_lock, flags);
	}

	snprintf(uuid_string, sizeof(uuid_string), "%pU", uuid);
	fake_table.data = uuid_string;
	fake_table.maxlen = UUID_STRING_LEN;
	return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

int sysctl_poolsize = POOL_BITS;
int sysctl_random_write_wakeup_bits = POOL_READY_BITS;
int sysctl_random_min_urandom_seed = CRNG_RESEED_INTERVAL / HZ;

const struct ctl_table random_table[] = {
	{"poolsize", &sysctl_poolsize, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
	{"entropy_avail", &input_pool.credited_bits, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
	{"write_wakeup_threshold", &sysctl_random_write_wakeup_bits, sizeof(int), 0644, proc_do_rointvec, nullptr,
	 nullptr, nullptr},
	{"urandom_min_reseed_secs", &sysctl_random_min_urandom_seed, sizeof(int), 0644, proc_do_rointvec, nullptr,
	 nullptr, nullptr},
	{"boot_id", &boot_uuid, 16, 0444, proc_do_uuid, nullptr, nullptr, nullptr},
	{"uuid", nullptr, 16, 0444, proc_do_uuid, nullptr, nullptr, nullptr},
};

int __init random_sysctls_init(void)
{
	__register_sysctl_init("kernel/random", random_table, "random_table", ARRAY_SIZE(random_table));
	return 0;
}
device_initcall(random_sysctls_init);

// ---- Device writes ----

ssize_t write_pool_user(struct iov_iter *iter)
{
	u8 block[BLAKE2S_BLOCK_SIZE];
	ssize_t ret = 0;
	size_t copied;

	if (unlikely(!iov_iter_count(iter)))
		return 0;

	for (;;) {
		copied = _copy_from_iter(block, sizeof(block), iter);
		ret += static_cast<ssize_t>(copied);
		mix_pool_bytes(block, copied);
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;

		static_assert(4096 % sizeof(block) == 0);
		if (ret % 4096 == 0) {
			if (signal_pending(current))
				break;
			cond_resched();
		}
	}
	memzero_explicit(block, sizeof(block));
	return ret ? ret : -EFAULT;
}

} // namespace

// ---- Kernel interfaces ----

void get_random_bytes(void *buf, size_t len)
{
	_get_random_bytes(buf, len);
}

u8 get_random_u8(void) { return get_random_batched(&batched_entropy_u8); }
u16 get_random_u16(void) { return get_random_batched(&batched_entropy_u16); }
u32 get_random_u32(void) { return get_random_batched(&batched_entropy_u32); }
u64 get_random_u64(void) { return get_random_batched(&batched_entropy_u64); }

u32 __get_random_u32_below(u32 ceil)
{
	return random_u32_below(ceil, get_random_u32);
}

int random_prepare_cpu(unsigned int cpu)
{
	// No key or output survives a processor's time offline.
	per_cpu_ptr(&crng_percpu, cpu)->epoch = EPOCH_NONE;
	per_cpu_ptr(&batched_entropy_u8, cpu)->next_index = BATCH_EMPTY;
	per_cpu_ptr(&batched_entropy_u16, cpu)->next_index = BATCH_EMPTY;
	per_cpu_ptr(&batched_entropy_u32, cpu)->next_index = BATCH_EMPTY;
	per_cpu_ptr(&batched_entropy_u64, cpu)->next_index = BATCH_EMPTY;
	return 0;
}

int random_online_cpu(unsigned int cpu)
{
	// A flush may have been pending when the processor went down, and its
	// timer may have run elsewhere.
	per_cpu_ptr(&irq_randomness, cpu)->event_count = 0;
	return 0;
}

bool rng_is_initialized(void)
{
	return crng_ready();
}

int wait_for_random_bytes(void)
{
	while (!crng_ready()) {
		try_to_generate_entropy();

		struct wait_entry wait;
		long timeout = HZ;

		init_wait_entry(&wait, 0);
		for (;;) {
			prepare_to_wait_event(&crng_ready_waitq, &wait, TASK_INTERRUPTIBLE);
			if (crng_ready())
				break;
			if (signal_pending(current)) {
				finish_wait(&crng_ready_waitq, &wait);
				return -ERESTARTSYS;
			}
			timeout = schedule_timeout(timeout);
			if (!timeout)
				break;
		}
		finish_wait(&crng_ready_waitq, &wait);
	}
	return 0;
}

int execute_with_initialized_rng(struct notifier_entry *nb)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&rng_ready_lock, flags);
	if (crng_ready())
		nb->notifier_call(nb, 0, nullptr);
	else
		ret = raw_notifier_chain_register(&rng_ready_chain, nb);
	spin_unlock_irqrestore(&rng_ready_lock, flags);
	return ret;
}

void add_device_randomness(const void *buf, size_t len)
{
	const u32 entropy = random_get_entropy();
	unsigned long flags;

	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(&entropy, sizeof(entropy));
	_mix_pool_bytes(buf, len);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

void add_interrupt_randomness(int irq)
{
	struct irq_mix_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	const u32 c = random_get_entropy();
	struct pt_regs *regs = get_irq_regs();
	// The interrupted instruction pointer, or the caller's address.
	const unsigned long ip =
		regs ? instruction_pointer(regs) : reinterpret_cast<unsigned long>(__builtin_return_address(0));
	const u32 v = static_cast<u32>(ip) ^ __builtin_bswap32(static_cast<u32>(irq));

	fast_mix(fast_pool, c, v);
	const unsigned int new_count = ++fast_pool->event_count;

	if (new_count & MIX_INFLIGHT)
		return;
	if (new_count < 1024 && !time_is_before_jiffies(fast_pool->last_flush + HZ))
		return;

	fast_pool->event_count |= MIX_INFLIGHT;
	if (!timer_pending(&fast_pool->mix)) {
		fast_pool->mix.expires = jiffies;
		add_timer_on(&fast_pool->mix, smp_processor_id());
	}
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	// Auto-repeat brings nothing new.
	if (value == input_last_value)
		return;
	input_last_value = static_cast<u8>(value);
	add_timer_randomness(&input_timing_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_disk_randomness(struct gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	const unsigned int devt = static_cast<unsigned int>(disk->major) << 20 | static_cast<unsigned int>(disk->first_minor);
	add_timer_randomness(disk->random, 0x100 + devt);
}

void rand_initialize_disk(struct gendisk *disk)
{
	// Without the record the disk simply contributes nothing.
	auto *state = static_cast<struct timing_state *>(kzalloc(sizeof(struct timing_state), GFP_KERNEL));

	if (state) {
		state->prev_jiffies = RANDOM_INITIAL_JIFFIES;
		disk->random = state;
	}
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after)
{
	mix_pool_bytes(buf, len);
	credit_init_bits(entropy);

	// Once seeded, a feeding thread gets one batch in per interval.
	if (sleep_after && !kthread_should_stop() && (crng_ready() || !entropy))
		schedule_timeout_interruptible(static_cast<long>(crng_reseed_interval()));
}

void add_bootloader_randomness(const void *buf, size_t len)
{
	mix_pool_bytes(buf, len);
	if (trust_bootloader)
		credit_init_bits(len * 8);
}

void __init random_init_early(const char *command_line)
{
	unsigned int budget = 512;

	INIT_DELAYED_WORK(&reseed_work, crng_reseed);
	INIT_WORK(&ready_flag_work, crng_set_ready);
	// Missed warnings are reported once, at readiness.
	ratelimit_set_flags(&urandom_warning_limit, RATELIMIT_MSG_ON_RELEASE);

	for (int i = 0; i < 16; i++) {
		u32 word;

		if (arch_seed_word(&word))
			_mix_pool_bytes(&word, sizeof(word));
		else
			budget -= 32;
	}
	_mix_pool_bytes(init_utsname(), sizeof(*init_utsname()));
	_mix_pool_bytes(command_line, strlen(command_line));

	if (crng_ready())
		crng_reseed(nullptr);
	else if (trust_cpu)
		_credit_init_bits(budget);
}

void __init random_init(void)
{
	const u32 entropy = random_get_entropy();
	const ktime_t now = ktime_get_real();

	_mix_pool_bytes(&now, sizeof(now));
	_mix_pool_bytes(&entropy, sizeof(entropy));
	add_device_randomness(nullptr, 0);

	if (crng_ready()) {
		if (!static_key_enabled(&crng_ready_flag))
			crng_set_ready(nullptr);
		crng_reseed(nullptr);
	}

	WARN_ON(register_pm_notifier(&pm_notifier));

	WARN(!entropy, "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

// ---- Devices ----

ssize_t random_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	if (!crng_ready() &&
	    ((kiocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO)) || (kiocb->ki_filp->f_flags & O_NONBLOCK)))
		return -EAGAIN;

	const int ret = wait_for_random_bytes();
	if (ret)
		return ret;
	return get_random_bytes_user(iter);
}

ssize_t urandom_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	if (!crng_ready())
		try_to_generate_entropy();

	if (!crng_ready()) {
		if (!ratelimit_disable && urandom_warning_budget <= 0) {
			++urandom_warning_limit.suppressed;
		} else if (ratelimit_disable || __ratelimit(&urandom_warning_limit)) {
			--urandom_warning_budget;
			pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", current->comm,
				  iov_iter_count(iter));
		}
	}
	return get_random_bytes_user(iter);
}

ssize_t random_write_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	return write_pool_user(iter);
}

unsigned int random_poll_mask(void)
{
	constexpr unsigned int READABLE = 0x41; // POLLIN | POLLRDNORM
	constexpr unsigned int WRITABLE = 0x104; // POLLOUT | POLLWRNORM

	return crng_ready() ? READABLE : WRITABLE;
}

int random_fasync(int fd, struct file *filp, int on)
{
	return fasync_helper(fd, filp, on, &random_fasync_list);
}

namespace {
unsigned int random_poll(struct file *file, struct poll_table_struct *wait)
{
	poll_wait(file, &crng_ready_waitq, wait);
	return random_poll_mask();
}
} // namespace

long random_ioctl(struct file *f, unsigned int cmd, unsigned long p)
{
	int __user *intp = reinterpret_cast<int __user *>(p);
	int ent_count;

	switch (cmd) {
	case RANDOM_IOC_GET_ENTROPY:
		ent_count = READ_ONCE(input_pool.credited_bits);
		if (copy_to_user(intp, &ent_count, sizeof(ent_count)))
			return -EFAULT;
		return 0;
	case RANDOM_IOC_ADD_TO_ENTROPY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, intp))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		credit_init_bits(ent_count);
		return 0;
	case RANDOM_IOC_ADD_ENTROPY: {
		struct iov_iter iter;
		ssize_t ret;
		int len;

		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, intp++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(len, intp++))
			return -EFAULT;
		// A negative length would be read as one of nearly 4 GiB.
		if (len < 0)
			return -EINVAL;
		ret = import_ubuf(ITER_SOURCE, intp, static_cast<size_t>(len), &iter);
		if (unlikely(ret))
			return ret;
		ret = write_pool_user(&iter);
		if (unlikely(ret < 0))
			return ret;
		// A short copy, or a length beyond the transfer limit.
		if (unlikely(ret != len))
			return -EFAULT;
		credit_init_bits(ent_count);
		return 0;
	}
	case RANDOM_IOC_ZAP_ENTROPY:
	case RANDOM_IOC_CLEAR_POOL:
		// Not supported: the pool is never emptied.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return 0;
	case RANDOM_IOC_RESEED:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!crng_ready())
			return -ENODATA;
		crng_reseed(nullptr);
		return 0;
	default:
		return -EINVAL;
	}
}

// ---- System call ----

long ksys_getrandom(char __user *ubuf, size_t len, unsigned int flags)
{
	struct iov_iter iter;
	int ret;

	if (flags & ~(GETRANDOM_NONBLOCK | GETRANDOM_RANDOM_SOURCE | GETRANDOM_INSECURE))
		return -EINVAL;
	// Asking for the blocking source and for insecure output at once
	// makes no sense.
	if ((flags & (GETRANDOM_INSECURE | GETRANDOM_RANDOM_SOURCE)) == (GETRANDOM_INSECURE | GETRANDOM_RANDOM_SOURCE))
		return -EINVAL;

	if (!crng_ready() && !(flags & GETRANDOM_INSECURE)) {
		if (flags & GETRANDOM_NONBLOCK)
			return -EAGAIN;
		ret = wait_for_random_bytes();
		if (unlikely(ret))
			return ret;
	}

	ret = import_ubuf(ITER_DEST, ubuf, len, &iter);
	if (unlikely(ret))
		return ret;
	return get_random_bytes_user(&iter);
}

long __ia32_sys_getrandom(const struct pt_regs *regs)
{
	return ksys_getrandom(reinterpret_cast<char __user *>(regs->bx), static_cast<size_t>(regs->cx),
			      static_cast<unsigned int>(regs->dx));
}

const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read_iter = random_read_iter,
	.write_iter = random_write_iter,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.compat_ioctl = random_ioctl,
	.fasync = random_fasync,
};

const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read_iter = urandom_read_iter,
	.write_iter = random_write_iter,
	.unlocked_ioctl = random_ioctl,
	.compat_ioctl = random_ioctl,
	.fasync = random_fasync,
};
