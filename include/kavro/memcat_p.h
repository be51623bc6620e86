// Concatenation of null-terminated pointer arrays.
#pragma once

#include <kavro/types.h>

// A new array (from kmalloc, may sleep) holding the pointers of a, then
// those of b, then a null; null when it cannot be allocated.
void **__memcat_p(void **a, void **b);

template <typename T>
inline T **memcat_p(T **a, T **b)
{
	return reinterpret_cast<T **>(__memcat_p(reinterpret_cast<void **>(a), reinterpret_cast<void **>(b)));
}
