// The per-CPU batches of folios on their way to the LRU lists and of
// pending mlock changes.
#pragma once

// Moves a processor's pending LRU additions onto the LRU lists.
void lru_add_drain_cpu(int cpu);
// Applies a processor's pending mlock changes.
void mlock_drain_remote(int cpu);
