// What the signal code needs of core dumps before they exist.
#include <kavro/compiler.h>
#include <kavro/coredump.h>

// Stand-in until core dumps exist: no core is written, so the exit status carries no dump mark.
__weak void do_coredump(const struct siginfo *info) {}
