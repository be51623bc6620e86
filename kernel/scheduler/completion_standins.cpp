// Completions while the kernel runs one task on one processor.
// Stand-in until the scheduler is built: nothing sleeps, so a waiter spins until the completion is marked (from an interrupt or another processor).
#include <kavro/completion.h>
#include <x86/io.h>

__weak void complete(struct completion *x)
{
	__atomic_fetch_add(&x->done, 1U, __ATOMIC_RELEASE);
}

__weak void wait_for_completion(struct completion *x)
{
	for (;;) {
		unsigned int done = __atomic_load_n(&x->done, __ATOMIC_ACQUIRE);
		if (done && __atomic_compare_exchange_n(&x->done, &done, done - 1, false, __ATOMIC_ACQUIRE,
							__ATOMIC_RELAXED))
			return;
		cpu_relax();
	}
}
