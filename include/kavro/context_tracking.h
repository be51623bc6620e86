// Context tracking: whether RCU watches this processor (it does not while
// the processor idles or runs user code).
#pragma once

struct context_tracking {
	int state; // a counter in steps of CT_RCU_WATCHING; the bit says "watching"
};

constexpr int CT_RCU_WATCHING = 4;

struct context_tracking *this_cpu_context_tracking();
