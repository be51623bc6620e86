// Error sequence cursors: one 32-bit word that records the latest error of
// an object (a file's page cache, say) so that every reader that sampled the
// word learns about each new error exactly once.
//
// Bits 0-11 hold the last error number, negated; bit 12 (ERRSEQ_SEEN) says
// a reader has seen it; bits 13-31 count errors recorded after the previous
// one was seen.
#pragma once

#include <kavro/types.h>

using errseq_t = u32;

constexpr errseq_t ERRSEQ_MAX_ERRNO = 4095;
constexpr unsigned int ERRSEQ_SHIFT = 12;
constexpr errseq_t ERRSEQ_SEEN = 1U << ERRSEQ_SHIFT;
constexpr errseq_t ERRSEQ_CTR_INC = 1U << (ERRSEQ_SHIFT + 1);

// Records a negative error number (-4095 to -1); returns the word after the change.
errseq_t errseq_set(errseq_t *eseq, int err);
// The value a new reader starts from: errors seen before it are not reported again.
errseq_t errseq_sample(errseq_t *eseq);
// 0 when nothing happened since, else the recorded error (negative).
int errseq_check(errseq_t *eseq, errseq_t since);
// Like errseq_check, and moves since to the current value, marking the error seen.
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
