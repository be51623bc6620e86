// Error sequence cursors.
//
// Errors recorded while nobody looked only replace the error number; the
// first error after a reader saw the previous one advances the counter, so
// that every reader's copy of the word differs from the word again.
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/errseq.h>

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t old = READ_ONCE(*eseq);
	// Negated in unsigned arithmetic: every int, even the most negative,
	// gets a defined value to test.
	const u32 errnum = 0U - static_cast<u32>(err);

	if (WARN(unlikely(err == 0 || errnum > ERRSEQ_MAX_ERRNO), "err = %d\n", err))
		return old;

	for (;;) {
		errseq_t n = (old & ~(ERRSEQ_MAX_ERRNO | ERRSEQ_SEEN)) | errnum;

		// Someone saw the previous error: this one must look new to them.
		if (old & ERRSEQ_SEEN)
			n += ERRSEQ_CTR_INC;

		if (n == old)
			return n;

		errseq_t cur = cmpxchg(eseq, old, n);
		// A racing setter that stored exactly the same value is as good.
		if (likely(cur == old || cur == n))
			return n;
		old = cur;
	}
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = READ_ONCE(*eseq);

	// An error nobody has seen yet must still reach this reader.
	if (!(old & ERRSEQ_SEEN))
		old = 0;
	return old;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);

	if (likely(cur == since))
		return 0;
	return -static_cast<int>(cur & ERRSEQ_MAX_ERRNO);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	errseq_t old = READ_ONCE(*eseq);

	if (old == *since)
		return 0;

	// Mark the error seen, so that the next one advances the counter. A
	// failed exchange means the word changed: then the next check reports
	// the newer error.
	errseq_t n = old | ERRSEQ_SEEN;
	if (n != old)
		cmpxchg(eseq, old, n);
	*since = n;
	return -static_cast<int>(n & ERRSEQ_MAX_ERRNO);
}
