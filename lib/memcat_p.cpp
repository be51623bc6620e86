// Concatenation of null-terminated pointer arrays.
#include <kavro/memcat_p.h>
#include <kavro/slab.h>

void **__memcat_p(void **a, void **b)
{
	size_t nr = 0;

	for (void **p = a; *p; p++)
		nr++;
	for (void **p = b; *p; p++)
		nr++;
	// One more slot for the terminator, and the byte count must not wrap.
	if (nr >= SIZE_MAX / sizeof(void *))
		return nullptr;

	void **new_arr = static_cast<void **>(kmalloc((nr + 1) * sizeof(void *), GFP_KERNEL));
	if (!new_arr)
		return nullptr;

	void **q = new_arr;
	for (void **p = a; *p; p++)
		*q++ = *p;
	for (void **p = b; *p; p++)
		*q++ = *p;
	*q = nullptr;
	return new_arr;
}
