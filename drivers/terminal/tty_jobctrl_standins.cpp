// Job-control checks before processes carry a controlling terminal.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/tty.h>

// Stand-in until processes carry a controlling terminal: no caller is in the background of any tty.
__weak int __tty_check_change(struct tty_struct *tty, int sig) { return 0; }
// Stand-in until processes carry a controlling terminal: no caller is in the background of any tty.
__weak int tty_check_change(struct tty_struct *tty) { return 0; }
// Stand-in until processes carry a controlling terminal: no caller has one.
__weak struct tty_struct *get_current_tty() { return nullptr; }
// Stand-in until processes carry a controlling terminal: the caller has none to hang up.
__weak void tty_vhangup_self() {}
// Stand-in until processes carry a controlling terminal: an open never makes one.
__weak void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty) {}
// Stand-in until processes carry a controlling terminal: no task of any session has one to clear.
__weak void session_clear_tty(struct pid *session) {}
// Stand-in until processes carry a controlling terminal: no process has one to lose.
__weak void proc_clear_tty(struct task_struct *p) {}
// Stand-in until processes carry a controlling terminal: no session is signalled, no reference is held.
__weak int tty_signal_session_leader(struct tty_struct *tty, int exit_session) { return 0; }
// Stand-in until processes carry a controlling terminal: the job-control commands find no controlling
// terminal (-ENOTTY, -EPERM for TIOCSCTTY); other commands go on to the driver.
__weak int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
			     unsigned long arg)
{
	switch (cmd) {
	case TIOCSCTTY:
		return -EPERM;
	case TIOCGPGRP:
	case TIOCSPGRP:
	case TIOCNOTTY:
	case TIOCGSID:
		return -ENOTTY;
	default:
		return -ENOIOCTLCMD;
	}
}
