// The system-wide files /proc makes at start-up: cmdline, cpuinfo,
// filesystems, kmsg, loadavg, meminfo, softirqs, stat, uptime and version.
#include <kavro/cdev.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqdesc.h>
#include <kavro/jiffies.h>
#include <kavro/kernel_stat.h>
#include <kavro/mm_util.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/percpu.h>
#include <kavro/pid_namespace.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/syslog.h>
#include <kavro/task_struct.h>
#include <kavro/timekeeping.h>
#include <kavro/utsname.h>
#include <kavro/version.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/vmstat.h>
#include <x86/cpuinfo.h>
#include <x86/irq.h>
#include <x86/pgtable.h>

#include "../../kernel/init/start_kernel.h"
#include "proc_internal.h"

namespace {
int cmdline_proc_show(struct seq_file *m, void *)
{
	seq_puts(m, get_saved_command_line());
	seq_putc(m, '\n');
	return 0;
}

int loadavg_proc_show(struct seq_file *m, void *)
{
	constexpr unsigned long FIXED_1 = 1UL << 11;
	unsigned long avnrun[3];
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	auto whole = [](unsigned long x) { return x >> 11; };
	auto frac = [](unsigned long x) { return ((x & (FIXED_1 - 1)) * 100) >> 11; };
	struct pid_namespace *ns = task_active_pid_ns(current);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", whole(avnrun[0]), frac(avnrun[0]), whole(avnrun[1]),
		   frac(avnrun[1]), whole(avnrun[2]), frac(avnrun[2]), nr_running(), task_count,
		   static_cast<int>(idr_get_cursor(&ns->idr)) - 1);
	return 0;
}

void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	seq_put_decimal_ull_width(m, s, num << (PAGE_SHIFT - 10), 8);
	seq_write(m, " kB\n", 4);
}

unsigned long clamp_pages(long v) { return v < 0 ? 0 : static_cast<unsigned long>(v); }

int meminfo_proc_show(struct seq_file *m, void *)
{
	struct sysinfo_mem i;
	si_meminfo(&i);
	const unsigned long available = si_mem_available();
	const unsigned long sreclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B) >> PAGE_SHIFT;
	const unsigned long sunreclaim = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) >> PAGE_SHIFT;
	long cached = static_cast<long>(global_node_page_state(NR_FILE_PAGES)) - static_cast<long>(i.bufferram);
	const unsigned long active_anon = global_node_page_state(NR_ACTIVE_ANON);
	const unsigned long inactive_anon = global_node_page_state(NR_INACTIVE_ANON);
	const unsigned long active_file = global_node_page_state(NR_ACTIVE_FILE);
	const unsigned long inactive_file = global_node_page_state(NR_INACTIVE_FILE);

	show_val_kb(m, "MemTotal:       ", i.totalram);
	show_val_kb(m, "MemFree:        ", i.freeram);
	show_val_kb(m, "MemAvailable:   ", available);
	show_val_kb(m, "Buffers:        ", i.bufferram);
	show_val_kb(m, "Cached:         ", clamp_pages(cached));
	show_val_kb(m, "SwapCached:     ", 0);
	show_val_kb(m, "Active:         ", active_anon + active_file);
	show_val_kb(m, "Inactive:       ", inactive_anon + inactive_file);
	show_val_kb(m, "Active(anon):   ", active_anon);
	show_val_kb(m, "Inactive(anon): ", inactive_anon);
	show_val_kb(m, "Active(file):   ", active_file);
	show_val_kb(m, "Inactive(file): ", inactive_file);
	show_val_kb(m, "Unevictable:    ", global_node_page_state(NR_UNEVICTABLE));
	show_val_kb(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
	show_val_kb(m, "HighTotal:      ", i.totalhigh);
	show_val_kb(m, "HighFree:       ", i.freehigh);
	show_val_kb(m, "LowTotal:       ", i.totalram - i.totalhigh);
	show_val_kb(m, "LowFree:        ", i.freeram - i.freehigh);
	show_val_kb(m, "SwapTotal:      ", 0);
	show_val_kb(m, "SwapFree:       ", 0);
	show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
	show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:          ", global_node_page_state(NR_SHMEM));
	show_val_kb(m, "KReclaimable:   ", sreclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
	show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
	show_val_kb(m, "SReclaimable:   ", sreclaimable);
	show_val_kb(m, "SUnreclaim:     ", sunreclaim);
	seq_printf(m, "KernelStack:    %8lu kB\n", global_node_page_state(NR_KERNEL_STACK_KB));
	show_val_kb(m, "PageTables:     ", global_node_page_state(NR_PAGETABLE));
	show_val_kb(m, "SecPageTables:  ", global_node_page_state(NR_SECONDARY_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:   ", 0);
	show_val_kb(m, "Bounce:         ", global_zone_page_state(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
	show_val_kb(m, "Committed_AS:   ", vm_memory_committed());
	seq_printf(m, "VmallocTotal:   %8lu kB\n", (VMALLOC_END() - VMALLOC_START()) >> 10);
	show_val_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
	show_val_kb(m, "VmallocChunk:   ", 0);
	show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
	return 0;
}

// The sum of every possible processor's time of one kind, in nanoseconds.
u64 sum_cpustat(enum cpu_usage_stat kind)
{
	u64 sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct kernel_cpustat kcs;
		kcpustat_cpu_fetch(&kcs, static_cast<int>(cpu));
		sum += kcs.cpustat[kind];
	}
	return sum;
}

int uptime_proc_show(struct seq_file *m, void *)
{
	const u64 uptime = static_cast<u64>(ktime_get_boottime());
	const u64 idle = sum_cpustat(CPUTIME_IDLE);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(uptime / NSEC_PER_SEC),
		   static_cast<unsigned long>(uptime % NSEC_PER_SEC / (NSEC_PER_SEC / 100)),
		   static_cast<unsigned long>(idle / NSEC_PER_SEC),
		   static_cast<unsigned long>(idle % NSEC_PER_SEC / (NSEC_PER_SEC / 100)));
	return 0;
}

int version_proc_show(struct seq_file *m, void *)
{
	const struct new_utsname *uts = init_utsname();
	seq_printf(m, "%s version %s (" KAVRO_BUILD_HOST ") (" KAVRO_COMPILER ") %s\n", uts->sysname, uts->release,
		   uts->version);
	return 0;
}

int show_softirqs(struct seq_file *p, void *)
{
	unsigned int cpu;
	seq_puts(p, "                    ");
	for_each_possible_cpu(cpu)
		seq_printf(p, "CPU%-8d", cpu);
	seq_putc(p, '\n');
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_names[i]);
		for_each_possible_cpu(cpu)
			seq_printf(p, " %10u", kstat_softirqs_cpu(i, static_cast<int>(cpu)));
		seq_putc(p, '\n');
	}
	return 0;
}

void show_cpu_times(struct seq_file *p, const struct kernel_cpustat *kcs)
{
	static const enum cpu_usage_stat order[] = {CPUTIME_USER,   CPUTIME_NICE,    CPUTIME_SYSTEM, CPUTIME_IDLE,
						    CPUTIME_IOWAIT, CPUTIME_IRQ,     CPUTIME_SOFTIRQ, CPUTIME_STEAL,
						    CPUTIME_GUEST,  CPUTIME_GUEST_NICE};
	for (enum cpu_usage_stat k : order)
		seq_put_decimal_ull(p, " ", nsec_to_clock_t(kcs->cpustat[k]));
	seq_putc(p, '\n');
}

int show_stat(struct seq_file *p, void *)
{
	struct kernel_cpustat sum = {};
	u64 sum_irq = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct kernel_cpustat kcs;
		kcpustat_cpu_fetch(&kcs, static_cast<int>(cpu));
		for (unsigned int k = 0; k < NR_STATS; k++)
			sum.cpustat[k] += kcs.cpustat[k];
		for (unsigned int irq = 0; irq < nr_irqs; irq++)
			sum_irq += kstat_irqs_cpu(irq, static_cast<int>(cpu));
		sum_irq += arch_irq_stat_cpu(cpu);
		for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
			const unsigned int softirq_stat = kstat_softirqs_cpu(j, static_cast<int>(cpu));
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	sum_irq += arch_irq_stat();

	seq_puts(p, "cpu ");
	show_cpu_times(p, &sum);
	for_each_online_cpu(cpu) {
		struct kernel_cpustat kcs;
		kcpustat_cpu_fetch(&kcs, static_cast<int>(cpu));
		seq_printf(p, "cpu%d", cpu);
		show_cpu_times(p, &kcs);
	}
	seq_put_decimal_ull(p, "intr ", sum_irq);
	// Runs of unused numbers are written 16 zeros at a time.
	static const char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
	unsigned int run = 0;
	for (unsigned int irq = 0; irq < nr_irqs; irq++) {
		if (!irq_to_desc(irq)) {
			run++;
			continue;
		}
		for (; run; run -= run < 16 ? run : 16)
			seq_write(p, zeros, 2 * (run < 16 ? run : 16));
		seq_put_decimal_ull(p, " ", kstat_irqs_usr(irq));
	}
	for (; run; run -= run < 16 ? run : 16)
		seq_write(p, zeros, 2 * (run < 16 ? run : 16));

	struct timespec64 boottime;
	getboottime64(&boottime);
	seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
		   static_cast<unsigned long long>(nr_context_switches()),
		   static_cast<unsigned long long>(boottime.tv_sec), fork_count, nr_running(), nr_iowait());
	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (unsigned int j = 0; j < NR_SOFTIRQS; j++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[j]);
	seq_putc(p, '\n');
	return 0;
}

int stat_open(struct inode *inode, struct file *file)
{
	const unsigned int size = 1024 + 128 * num_online_cpus() + 2 * nr_irqs;
	return single_open_size(file, show_stat, nullptr, size);
}

const struct proc_file_operations stat_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = stat_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

const struct seq_file_operations cpuinfo_op = {c_start, c_stop, c_next, show_cpuinfo};

int cpuinfo_open(struct inode *inode, struct file *file) { return seq_open(file, &cpuinfo_op); }

const struct proc_file_operations cpuinfo_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = cpuinfo_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release,
};

int filesystems_proc_show(struct seq_file *m, void *)
{
	char *buf;
	const size_t room = seq_get_buf(m, &buf);
	const int len = room ? filesystems_text(buf, static_cast<int>(room)) : 0;
	// A text that fills the space may have been cut: ask for more.
	seq_commit(m, static_cast<size_t>(len) + 1 < room ? len : -1);
	return 0;
}

// /proc/kmsg: the kernel log through its syslog entry.
int kmsg_open(struct inode *inode, struct file *file) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int kmsg_release(struct inode *inode, struct file *file)
{
	do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, s64 *)
{
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<int>(count), SYSLOG_FROM_PROC);
}

const struct proc_file_operations kmsg_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = kmsg_open,
	.proc_read = kmsg_read,
	.proc_lseek = generic_file_llseek,
	.proc_release = kmsg_release,
};

// devices: the registered character majors, one record per major number
// (block devices are not kept yet, so that part is left out).
int devinfo_show(struct seq_file *f, void *v)
{
	const s64 i = *static_cast<s64 *>(v);
	if (i == 0)
		__seq_puts(f, "Character devices:\n");
	chrdev_show(f, static_cast<unsigned int>(i));
	return 0;
}

void *devinfo_start(struct seq_file *, s64 *pos) { return *pos < CHRDEV_MAJOR_MAX ? pos : nullptr; }

void *devinfo_next(struct seq_file *, void *, s64 *pos)
{
	(*pos)++;
	return *pos < CHRDEV_MAJOR_MAX ? pos : nullptr;
}

void devinfo_stop(struct seq_file *, void *) {}

const struct seq_file_operations devinfo_ops = {devinfo_start, devinfo_stop, devinfo_next, devinfo_show};

// interrupts: a header of online processors, one row per interrupt line
// that has a handler or was counted (per-processor counts, the chip, the
// hardware number within its domain, the line's name and its handlers'
// names), then the platform's own rows.
int interrupts_prec;

int interrupts_show(struct seq_file *p, void *v)
{
	const s64 i = *static_cast<s64 *>(v);
	unsigned int cpu;
	if (i > nr_irqs)
		return 0;
	if (i == nr_irqs) {
		arch_show_interrupts(p, interrupts_prec);
		return 0;
	}
	if (i == 0) {
		// The first column is as wide as the largest line number.
		int prec = 3;
		for (unsigned int j = 1000; prec < 10 && j <= nr_irqs; ++prec)
			j *= 10;
		interrupts_prec = prec;
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(cpu)
			seq_printf(p, "CPU%-8d", cpu);
		seq_putc(p, '\n');
	}
	const unsigned int irq = static_cast<unsigned int>(i);
	// The descriptor may not be freed while it is shown.
	irq_lock_sparse();
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		irq_unlock_sparse();
		return 0;
	}
	unsigned long any_count = 0;
	for_each_online_cpu(cpu)
		any_count |= kstat_irqs_cpu(irq, static_cast<int>(cpu));
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (desc->action || any_count) {
		const int prec = interrupts_prec;
		seq_printf(p, "%*d: ", prec, static_cast<int>(irq));
		for_each_online_cpu(cpu)
			seq_printf(p, "%10u ", kstat_irqs_cpu(irq, static_cast<int>(cpu)));
		struct irq_chip *chip = desc->irq_data.chip;
		seq_printf(p, " %8s", chip ? (chip->name ? chip->name : "-") : "None");
		if (desc->irq_data.domain)
			seq_printf(p, " %*lu", prec, desc->irq_data.hwirq);
		else
			seq_printf(p, " %*s", prec, "");
		if (desc->name)
			seq_printf(p, "-%-8s", desc->name);
		if (struct irq_handler_record *action = desc->action) {
			seq_printf(p, "  %s", action->name);
			while ((action = action->next) != nullptr)
				seq_printf(p, ", %s", action->name);
		}
		seq_putc(p, '\n');
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	irq_unlock_sparse();
	return 0;
}

void *interrupts_start(struct seq_file *, s64 *pos) { return *pos <= nr_irqs ? pos : nullptr; }

void *interrupts_next(struct seq_file *, void *, s64 *pos)
{
	(*pos)++;
	return *pos <= nr_irqs ? pos : nullptr;
}

void interrupts_stop(struct seq_file *, void *) {}

const struct seq_file_operations interrupts_ops = {interrupts_start, interrupts_stop, interrupts_next, interrupts_show};

// Single reports that are never removed.
const struct {
	const char *name;
	int (*show)(struct seq_file *, void *);
} single_files[] = {
	{"loadavg", loadavg_proc_show},   {"meminfo", meminfo_proc_show}, {"uptime", uptime_proc_show},
	{"version", version_proc_show},   {"softirqs", show_softirqs},     {"filesystems", filesystems_proc_show},
};

int proc_misc_initcall(void)
{
	struct proc_dir_entry *pde = proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
	if (pde) {
		pde_make_permanent(pde);
		pde->size = static_cast<s64>(strlen(get_saved_command_line())) + 1;
	}
	for (const auto &f : single_files) {
		pde = proc_create_single(f.name, 0, nullptr, f.show);
		if (pde)
			pde_make_permanent(pde);
	}
	proc_create("stat", 0, nullptr, &stat_proc_ops);
	proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
	proc_create("kmsg", 0400, nullptr, &kmsg_proc_ops);
	pde = proc_create_seq("devices", 0, nullptr, &devinfo_ops);
	if (pde)
		pde_make_permanent(pde);
	pde = proc_create_seq("interrupts", 0, nullptr, &interrupts_ops);
	if (pde)
		pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_misc_initcall);
} // namespace
