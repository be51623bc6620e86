// The SysRq switch: which magic-key commands are allowed.
#pragma once

// The current enable mask (1: every command).
int sysrq_mask(void);
// Applies a new enable mask; 0.
int sysrq_toggle_support(int enable_mask);
