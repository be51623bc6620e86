// The ioctl commands every file answers.
#pragma once

struct file;

constexpr unsigned int FIOCLEX = 0x5451;
constexpr unsigned int FIONCLEX = 0x5450;
constexpr unsigned int FIONBIO = 0x5421;
constexpr unsigned int FIOASYNC = 0x5452;
constexpr unsigned int FIOQSIZE = 0x5460;
constexpr unsigned int FIONREAD = 0x541b;
constexpr unsigned int FIGETBSZ = 2;

// The file's own unlocked_ioctl; -25 (ENOTTY) when it has none or does not know the command.
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
