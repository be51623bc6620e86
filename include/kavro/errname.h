// Symbolic names of error numbers.
#pragma once

// "-EINVAL" for -22, "EINVAL" for 22; null for numbers without a name.
const char *errname(int err);
