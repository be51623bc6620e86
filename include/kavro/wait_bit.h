// Waiting for a bit in a word to clear, or for a variable to change,
// through a table of shared wait queues found by hashing the address.
#pragma once

#include <kavro/wait.h>

struct bit_wait_key {
	unsigned long *flags;
	int bit_nr;
	unsigned long timeout;
};

struct wait_bit_entry {
	struct bit_wait_key key;
	struct wait_entry wq_entry;
};

using wait_bit_action_f = int (*)(struct bit_wait_key *key, int mode);

void wait_bit_init(void);
struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit);
struct wait_queue_head *__var_waitqueue(void *p);
int wake_bit_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key);
int var_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key);
void init_wait_var_entry(struct wait_bit_entry *wbq_entry, void *var, int flags);
void __wake_up_bit(struct wait_queue_head *wq_head, unsigned long *word, int bit);
void wake_up_bit(unsigned long *word, int bit);
void wake_up_var(void *var);
int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_entry *wbq_entry, wait_bit_action_f action,
		  unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_entry *wbq_entry,
		       wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout);
int bit_wait(struct bit_wait_key *key, int mode);
int bit_wait_io(struct bit_wait_key *key, int mode);
int bit_wait_timeout(struct bit_wait_key *key, int mode);
int bit_wait_io_timeout(struct bit_wait_key *key, int mode);

// Sleeps uninterruptibly until condition holds, woken by wake_up_var(var).
#define wait_var_event(var, condition)                                                    \
	do {                                                                              \
		if (condition)                                                            \
			break;                                                            \
		struct wait_queue_head *__wq_head = __var_waitqueue(var);                 \
		struct wait_bit_entry __wbq_entry;                                        \
		init_wait_var_entry(&__wbq_entry, var, 0);                                \
		for (;;) {                                                                \
			prepare_to_wait_event(__wq_head, &__wbq_entry.wq_entry,           \
					      TASK_UNINTERRUPTIBLE);                      \
			if (condition)                                                    \
				break;                                                    \
			schedule();                                                       \
		}                                                                         \
		finish_wait(__wq_head, &__wbq_entry.wq_entry);                            \
	} while (0)
