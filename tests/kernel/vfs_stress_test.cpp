// Many tasks creating, renaming and removing names in one directory while
// others walk paths in it: link counts stay consistent and nothing warns.
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/namei.h>
#include <kavro/panic.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>

namespace {

constexpr int WRITERS = 8, WALKERS = 8, ROUNDS = 400, NAMES = 6;

struct stress_state {
	struct completion done;
	atomic_t unexpected; // results no legal interleaving gives
	atomic_t next_id;    // tells the tasks apart
};

int writer(void *arg)
{
	auto *st = static_cast<struct stress_state *>(arg);
	const int me = atomic_inc_return(&st->next_id);
	char a[48], b[48];
	for (int i = 0; i < ROUNDS; i++) {
		const int x = (me * 7 + i) % NAMES, y = (me * 3 + i * 5) % NAMES;
		snprintf(a, sizeof(a), "/stress/n%d", x);
		snprintf(b, sizeof(b), "/stress/n%d", y);
		int r;
		switch ((me + i) % 5) {
		case 0:
			r = do_mknodat(AT_FDCWD, getname_kernel(a), S_IFREG | 0644, 0);
			if (r && r != -EEXIST)
				atomic_inc(&st->unexpected);
			break;
		case 1:
			r = init_mkdir(a, 0755);
			if (r && r != -EEXIST)
				atomic_inc(&st->unexpected);
			break;
		case 2:
			r = do_renameat2(AT_FDCWD, getname_kernel(a), AT_FDCWD, getname_kernel(b), 0);
			if (r && r != -ENOENT && r != -EISDIR && r != -ENOTDIR && r != -ENOTEMPTY)
				atomic_inc(&st->unexpected);
			break;
		case 3:
			r = init_unlink(a);
			if (r && r != -ENOENT && r != -EISDIR)
				atomic_inc(&st->unexpected);
			break;
		default:
			r = init_rmdir(a);
			if (r && r != -ENOENT && r != -ENOTDIR)
				atomic_inc(&st->unexpected);
			break;
		}
		if (i % 8 == 0)
			cond_resched();
	}
	complete(&st->done);
	return 0;
}

int walker(void *arg)
{
	auto *st = static_cast<struct stress_state *>(arg);
	const int me = atomic_inc_return(&st->next_id);
	char a[48];
	for (int i = 0; i < ROUNDS; i++) {
		snprintf(a, sizeof(a), "/stress/n%d/../n%d", (me + i) % NAMES, (me * 5 + i) % NAMES);
		struct path p;
		int r = kern_path(a, WF_FOLLOW, &p);
		if (!r)
			path_put(&p);
		else if (r != -ENOENT && r != -ENOTDIR)
			atomic_inc(&st->unexpected);
		if (i % 8 == 0)
			cond_resched();
	}
	complete(&st->done);
	return 0;
}

} // namespace

KTEST(vfs_stress, writers_and_walkers_in_one_directory)
{
	static struct stress_state st;
	init_completion(&st.done);
	atomic_set(&st.unexpected, 0);
	atomic_set(&st.next_id, 0);
	const bool tainted_before = test_taint(TAINT_WARN);
	KEXPECT_EQ(init_mkdir("/stress", 0755), 0);
	int started = 0;
	for (int i = 0; i < WRITERS + WALKERS; i++) {
		struct task_struct *t =
			kthread_create(i < WRITERS ? writer : walker, &st, "ktest_vfs%d", i);
		KEXPECT_FALSE(IS_ERR_OR_NULL(t));
		if (IS_ERR_OR_NULL(t))
			continue;
		wake_up_process(t);
		started++;
	}
	for (int i = 0; i < started; i++)
		wait_for_completion(&st.done);
	KEXPECT_EQ(atomic_read(&st.unexpected), 0);
	// The directory's link count is 2 plus its subdirectories; every file
	// left has one link.
	unsigned int subdirs = 0;
	char a[48];
	for (int x = 0; x < NAMES; x++) {
		snprintf(a, sizeof(a), "/stress/n%d", x);
		struct path p;
		if (kern_path(a, 0, &p))
			continue;
		struct inode *inode = p.dentry->d_inode;
		if (S_ISDIR(inode->i_mode)) {
			subdirs++;
			KEXPECT_EQ(inode_nlink(inode), 2U);
		} else {
			KEXPECT_EQ(inode_nlink(inode), 1U);
		}
		path_put(&p);
	}
	struct path d;
	KEXPECT_EQ(kern_path("/stress", 0, &d), 0);
	KEXPECT_EQ(inode_nlink(d.dentry->d_inode), 2 + subdirs);
	path_put(&d);
	if (!tainted_before)
		KEXPECT_FALSE(test_taint(TAINT_WARN));
}
