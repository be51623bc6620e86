// Clocks of the platform device frameworks.
#pragma once

struct clk;

// The clock's name.
const char *__clk_get_name(const struct clk *clk);
