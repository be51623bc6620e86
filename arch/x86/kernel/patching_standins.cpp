// Services that code patching, the idle routines and the scheduler clock
// call before their own code is built. Every definition is weak: the real
// one replaces it when linked in.
#include <kavro/cpu.h>
#include <kavro/jiffies.h>
#include <kavro/jump_label.h>
#include <kavro/sched.h>
#include <x86/alternative.h>
#include <x86/idle.h>

#include "patching_internal.h"

// Stand-in until perf events exist: text changes are not reported.
__weak void perf_event_text_poke(const void *addr, const void *old_bytes, unsigned int old_len,
				 const void *new_bytes, unsigned int new_len) {}
// Stand-in until the processor bring-up code exists: no "maxcpus=" limit.
// Stand-in until start-up records its state: start-up never ends yet, so the system is still booting.
__weak bool text_poke_booting() { return true; }

