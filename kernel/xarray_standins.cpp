// Processor services the radix tree and its kin call before interrupt
// accounting and CPU hot-plug exist. Weak: the real routines replace them.
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>

