// Whether this kernel was started to save the memory of a crashed one.
#pragma once

bool is_kdump_kernel();
