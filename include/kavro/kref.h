// Reference counts of objects released by a function when the last goes.
#pragma once

#include <kavro/refcount.h>

struct kref {
	refcount_t refcount;
};

inline void kref_init(struct kref *kref) { refcount_set(&kref->refcount, 1); }
inline unsigned int kref_read(const struct kref *kref) { return refcount_read(&kref->refcount); }
inline void kref_get(struct kref *kref) { refcount_inc(&kref->refcount); }
// Drops a reference; the last one calls release and answers true.
inline bool kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (refcount_dec_and_test(&kref->refcount)) {
		release(kref);
		return true;
	}
	return false;
}
