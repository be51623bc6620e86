// Directory notification through fcntl.
#pragma once

struct file;

// The fcntl argument bits.
constexpr unsigned long DN_ACCESS = 0x1;
constexpr unsigned long DN_MODIFY = 0x2;
constexpr unsigned long DN_CREATE = 0x4;
constexpr unsigned long DN_DELETE = 0x8;
constexpr unsigned long DN_RENAME = 0x10;
constexpr unsigned long DN_ATTRIB = 0x20;
constexpr unsigned long DN_MULTISHOT = 0x80000000;

// F_NOTIFY: asks for (or, with no event bit, withdraws) a signal for
// changes in the directory open as filp, reported for descriptor fd.
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
// Drops the owner's request on the file, at each close of a descriptor.
void dnotify_flush(struct file *filp, void *owner);
