// Services code patching and the idle code use from other subsystems.
#pragma once

#include <kavro/types.h>

// Serialises this processor's instruction stream.
void sync_core();

bool is_module_text_address(unsigned long addr);
void perf_event_text_poke(const void *addr, const void *old_bytes, unsigned int old_len,
			  const void *new_bytes, unsigned int new_len);
void cpus_read_lock();
void cpus_read_unlock();
void stop_nmi();
void restart_nmi();
void paravirt_set_cap();
extern unsigned int setup_max_cpus;
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
u64 get_jiffies_64();
