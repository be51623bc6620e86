// Decoding the processor signature (EAX of CPUID leaf 1).
#pragma once

#include <kavro/types.h>

// Base family (bits 8-11), plus the extended family (bits 20-27) when the base is 15.
unsigned int x86_family(unsigned int sig);
// Model (bits 4-7), plus the extended model (bits 16-19) << 4 when the family is above 5.
unsigned int x86_model(unsigned int sig);
// Stepping (bits 0-3).
unsigned int x86_stepping(unsigned int sig);
