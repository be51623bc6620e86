// Stable merge sort of a doubly linked list.
#pragma once

#include <kavro/list.h>

using list_cmp_func_t = int (*)(void *priv, const struct list_head *a, const struct list_head *b);

// Sorts the list ascending; equal elements keep their order. No memory is
// allocated. The comparison is also called as cmp(priv, b, b) now and then
// while a long run is linked, so that it may reschedule.
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
