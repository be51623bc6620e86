// Services code patching and the idle code use from other subsystems.
#pragma once

#include <kavro/types.h>
#include <x86/nmi.h>
#include <x86/speculation-ctrl.h>
#include <kavro/jiffies.h>
#include <kavro/kallsyms.h>

// Serialises this processor's instruction stream.
void sync_core();

void perf_event_text_poke(const void *addr, const void *old_bytes, unsigned int old_len,
			  const void *new_bytes, unsigned int new_len);
void paravirt_set_cap();
extern unsigned int setup_max_cpus;
