// The kernel's random-number generator: unpredictable events are hashed
// into one input pool (BLAKE2s); keys drawn from it are expanded with
// ChaCha20. Output never blocks and never fails; before the generator is
// seeded it is produced all the same, from whatever the pool holds.
#pragma once

#include <kavro/types.h>

#ifndef __user
#define __user
#endif

struct notifier_entry;
struct gendisk;
struct file;
struct iov_iter;
struct kiocb;

// Fills the buffer; any context, including hard interrupts.
void get_random_bytes(void *buf, size_t len);

// One value of each width from this processor's batch of generator output.
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
inline unsigned long get_random_long(void) { return get_random_u32(); }

// Uniform in [0, ceil); a ceil of 0 gives any 32-bit value.
u32 __get_random_u32_below(u32 ceil);
inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }

// Sleeps until the generator is seeded: 0, or the error of an interrupted wait.
int wait_for_random_bytes(void);
bool rng_is_initialized(void);
// Runs nb's callback at once when the random generator is ready, otherwise
// as soon as it becomes ready.
int execute_with_initialized_rng(struct notifier_entry *nb);

// Entropy sources.
void add_device_randomness(const void *buf, size_t len);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_disk_randomness(struct gendisk *disk);
void rand_initialize_disk(struct gendisk *disk);
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);
void add_bootloader_randomness(const void *buf, size_t len);

// Start-up: the first seeding right after the boot parameters are parsed,
// the second right after the time keeping starts.
void random_init_early(const char *command_line);
void random_init(void);

// Processor hot-plug steps "random:prepare" and "random:online".
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);

// The "random" and "urandom" character devices (memory major, minors 8
// and 9): the operations their file-operation tables will hold.
ssize_t random_read_iter(struct kiocb *kiocb, struct iov_iter *iter);
ssize_t urandom_read_iter(struct kiocb *kiocb, struct iov_iter *iter);
ssize_t random_write_iter(struct kiocb *kiocb, struct iov_iter *iter);
long random_ioctl(struct file *f, unsigned int cmd, unsigned long p);
int random_fasync(int fd, struct file *filp, int on);
// The poll mask of "random": readable once seeded, else writable.
unsigned int random_poll_mask(void);
// The operations of the "random" and "urandom" devices.
extern const struct file_operations random_fops, urandom_fops;

// The getrandom system call: count bytes to the user buffer, or an error.
long ksys_getrandom(char __user *buf, size_t count, unsigned int flags);

// The getrandom system call's flags.
constexpr unsigned int GETRANDOM_NONBLOCK = 0x0001;
constexpr unsigned int GETRANDOM_RANDOM_SOURCE = 0x0002;
constexpr unsigned int GETRANDOM_INSECURE = 0x0004;

// Requests (ioctls) of the random devices.
constexpr unsigned int RANDOM_IOC_GET_ENTROPY = 0x80045200;
constexpr unsigned int RANDOM_IOC_ADD_TO_ENTROPY = 0x40045201;
constexpr unsigned int RANDOM_IOC_ADD_ENTROPY = 0x40085203;
constexpr unsigned int RANDOM_IOC_ZAP_ENTROPY = 0x5204;
constexpr unsigned int RANDOM_IOC_CLEAR_POOL = 0x5206;
constexpr unsigned int RANDOM_IOC_RESEED = 0x5207;

// RANDOM_IOC_ADD_ENTROPY's argument in user memory: the credit, the byte
// count, then the bytes.
struct entropy_add_request {
	s32 credit_bits;
	s32 length;
	u8 data[];
};
