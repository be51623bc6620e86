// The phase the system is in: start-up moves it from booting to running.
#include <kavro/system_state.h>

enum system_states system_state = SYSTEM_BOOTING;
