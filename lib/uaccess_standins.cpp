// Services the user-memory routines call whose owners are not built yet.
// Every definition is weak: the real one replaces it when linked in.
#include <kavro/uaccess.h>

