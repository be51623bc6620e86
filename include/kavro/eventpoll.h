// epoll as other subsystems ask about it.
#pragma once

struct file;

// The file registered in the epoll instance file as descriptor tfd at
// position toff among the registrations of that number, or an error pointer
// (-EINVAL when file is no epoll instance, -ENOENT when nothing matches).
struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff);
// Removes every epoll watch of a file at its final release (called when the
// file's epoll link is set).
void eventpoll_release_file(struct file *file);
