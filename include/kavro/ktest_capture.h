// What the in-kernel tests read back of the log: a console that collects
// everything logged between capture_start and capture_stop, without time
// stamps and without its own registration notices.
#pragma once

namespace ktest_log {
extern char captured[8192];
extern unsigned captured_len;
void capture_start();
void capture_stop();
} // namespace ktest_log
