// /proc/vmcore: in a dump-capture kernel, the crashed kernel's memory as an
// ELF core file: its checked headers with the notes merged, the notes, then
// its memory read from the old frames.
#include <kavro/cmdline.h>
#include <kavro/crash_dump.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/srcu.h>
#include <kavro/uio.h>
#include <x86/page.h>

#include "proc_internal.h"
#include "vmcore_parse.h"

unsigned long long elfcorehdr_addr = ~0ULL;
unsigned long long elfcorehdr_size;

namespace {
constexpr unsigned long long ELFCORE_ADDR_ERR = ~0ULL - 1;

struct vmcore_layout vmcore;
struct proc_dir_entry *proc_vmcore;

DEFINE_SPINLOCK(vmcore_cb_lock);
DEFINE_STATIC_SRCU(vmcore_cb_srcu);
LIST_HEAD(vmcore_cb_list);
bool vmcore_opened;

// "elfcorehdr=[size@]address".
int setup_elfcorehdr(char *arg)
{
	if (!arg)
		return -EINVAL;
	char *end;
	elfcorehdr_addr = memparse(arg, &end);
	if (*end == '@') {
		elfcorehdr_size = elfcorehdr_addr;
		elfcorehdr_addr = memparse(end + 1, &end);
	}
	return end > arg ? 0 : -EINVAL;
}
early_param("elfcorehdr", setup_elfcorehdr);

bool pfn_is_ram(unsigned long pfn)
{
	bool ret = true;
	struct vmcore_cb *cb;
	list_for_each_entry_rcu(cb, &vmcore_cb_list, next) {
		if (unlikely(!cb->pfn_is_ram))
			continue;
		ret = cb->pfn_is_ram(cb, pfn);
		if (!ret)
			break;
	}
	return ret;
}

ssize_t elfcorehdr_read(void *, char *buf, size_t count, u64 *ppos)
{
	struct kvec kvec = {buf, count};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &kvec, 1, count);
	return read_from_oldmem(&iter, count, ppos, false);
}

int open_vmcore(struct inode *inode, struct file *file)
{
	spin_lock(&vmcore_cb_lock);
	vmcore_opened = true;
	spin_unlock(&vmcore_cb_lock);
	return 0;
}

ssize_t read_vmcore(struct kiocb *iocb, struct iov_iter *iter)
{
	ssize_t acc = 0;
	u64 pos = static_cast<u64>(iocb->ki_pos);
	if (!iov_iter_count(iter) || pos >= vmcore.file_size)
		return 0;
	iov_iter_truncate(iter, vmcore.file_size - pos);

	// The headers, then the notes.
	if (pos < vmcore.core_size) {
		size_t tsz = vmcore.core_size - pos;
		if (tsz > iov_iter_count(iter))
			tsz = iov_iter_count(iter);
		if (_copy_to_iter(vmcore.elfcorebuf + pos, tsz, iter) < tsz)
			return -EFAULT;
		pos += tsz;
		acc += static_cast<ssize_t>(tsz);
		if (!iov_iter_count(iter))
			goto done;
	}
	if (pos < vmcore.core_size + vmcore.elfnotes_sz) {
		size_t tsz = vmcore.core_size + vmcore.elfnotes_sz - pos;
		if (tsz > iov_iter_count(iter))
			tsz = iov_iter_count(iter);
		if (_copy_to_iter(vmcore.elfnotes_buf + (pos - vmcore.core_size), tsz, iter) < tsz)
			return -EFAULT;
		pos += tsz;
		acc += static_cast<ssize_t>(tsz);
		if (!iov_iter_count(iter))
			goto done;
		cond_resched();
	}
	{
		struct vmcore_region *m;
		list_for_each_entry(m, &vmcore.regions, list) {
			if (pos < m->offset + m->size) {
				u64 tsz = m->offset + m->size - pos;
				if (tsz > iov_iter_count(iter))
					tsz = iov_iter_count(iter);
				u64 start = m->paddr + pos - m->offset;
				const ssize_t tmp = read_from_oldmem(iter, static_cast<size_t>(tsz), &start, false);
				if (tmp < 0) {
					iocb->ki_pos = static_cast<s64>(pos);
					return tmp;
				}
				pos += tsz;
				acc += static_cast<ssize_t>(tsz);
				if (!iov_iter_count(iter))
					goto done;
			}
			cond_resched();
		}
	}
done:
	iocb->ki_pos = static_cast<s64>(pos);
	return acc;
}

const struct proc_file_operations vmcore_proc_ops = {
	.proc_flags = 0,
	.proc_open = open_vmcore,
	.proc_read_iter = read_vmcore,
	.proc_lseek = default_llseek,
};

int vmcore_init(void)
{
	if (elfcorehdr_addr >= ELFCORE_ADDR_ERR)
		return 0;
	const struct vmcore_source src = {elfcorehdr_read, elfcorehdr_read, nullptr};
	const int rc = parse_crash_elf_headers(&vmcore, &src, elfcorehdr_addr);
	if (rc) {
		pr_warn("Kdump: vmcore not initialized\n");
		return rc;
	}
	elfcorehdr_addr = ELFCORE_ADDR_ERR;
	proc_vmcore = proc_create("vmcore", 0400, nullptr, &vmcore_proc_ops);
	if (proc_vmcore)
		proc_vmcore->size = static_cast<s64>(vmcore.file_size);
	return 0;
}
fs_initcall(vmcore_init);
} // namespace

void register_vmcore_cb(struct vmcore_cb *cb)
{
	INIT_LIST_HEAD(&cb->next);
	spin_lock(&vmcore_cb_lock);
	list_add_tail(&cb->next, &vmcore_cb_list);
	if (vmcore_opened)
		pr_warn_once("Unexpected vmcore callback registration\n");
	spin_unlock(&vmcore_cb_lock);
}

void unregister_vmcore_cb(struct vmcore_cb *cb)
{
	spin_lock(&vmcore_cb_lock);
	// A reader standing on the record can still move on.
	cb->next.prev->next = cb->next.next;
	cb->next.next->prev = cb->next.prev;
	cb->next.prev = LIST_POISON2;
	if (vmcore_opened)
		pr_warn_once("Unexpected vmcore callback unregistration\n");
	spin_unlock(&vmcore_cb_lock);
	synchronize_srcu(&vmcore_cb_srcu);
}

ssize_t read_from_oldmem(struct iov_iter *iter, size_t count, u64 *ppos, bool encrypted)
{
	if (!count)
		return 0;
	ssize_t read = 0;
	const int idx = srcu_read_lock(&vmcore_cb_srcu);
	unsigned long pfn = static_cast<unsigned long>(*ppos / PAGE_SIZE);
	unsigned long offset = static_cast<unsigned long>(*ppos % PAGE_SIZE);
	while (count) {
		size_t nr_bytes = PAGE_SIZE - offset;
		if (nr_bytes > count)
			nr_bytes = count;
		ssize_t tmp;
		// Frames known to hold no RAM read as zeros.
		if (!pfn_is_ram(pfn))
			tmp = static_cast<ssize_t>(iov_iter_zero(nr_bytes, iter));
		else
			tmp = copy_oldmem_page(iter, pfn, nr_bytes, offset);
		if (tmp < static_cast<ssize_t>(nr_bytes)) {
			srcu_read_unlock(&vmcore_cb_srcu, idx);
			return -EFAULT;
		}
		*ppos += nr_bytes;
		count -= nr_bytes;
		read += static_cast<ssize_t>(nr_bytes);
		++pfn;
		offset = 0;
	}
	srcu_read_unlock(&vmcore_cb_srcu, idx);
	(void)encrypted; // no old memory is encrypted here
	return read;
}

void vmcore_cleanup(void)
{
	if (proc_vmcore) {
		proc_remove(proc_vmcore);
		proc_vmcore = nullptr;
	}
	free_vmcore_layout(&vmcore);
}
