// signalfd: signals read from a descriptor.
#pragma once

struct sighand_table;

// A task's signal-handler table is being freed: pollers still queued on its
// signalfd wait queue (epoll) are told to let go of it.
void signalfd_cleanup(struct sighand_table *sighand);
